#include "py_core/python_gate.hpp"

#include <Python.h>

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace py = pybind11;

namespace py_core {

namespace {

struct gate_state {
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable resumed;
    int inside = 0;
    bool open = false;
    bool paused = false; // in a forked child, until the interpreter is ready
};

gate_state& gate()
{
    // Never destroyed: native threads may still look at it during exit.
    static auto* const state = new gate_state;
    return *state;
}

bool interpreter_running() noexcept
{
    return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
}

bool try_enter() noexcept
{
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    // A thread that holds the interpreter lock (the forking thread) never
    // waits for the pause to end: it is the one that will end it.
    if (g.paused && PyGILState_Check() == 0) {
        g.resumed.wait(lock, [&] { return !g.paused; });
    }
    if (!g.open || !interpreter_running()) {
        return false;
    }
    ++g.inside;
    return true;
}

void leave() noexcept
{
    auto& g = gate();
    bool last;
    {
        std::lock_guard lock(g.mutex);
        last = --g.inside == 0;
    }
    if (last) {
        g.idle.notify_all();
    }
}

// Whether the calling thread holds its thread state beyond its calls: with
// that hold the interpreter's count of holds never drops to zero between
// calls.
thread_local bool kept_state = false;

} // namespace

void keep_python_thread_state()
{
    if (!kept_state) {
        (void)PyGILState_Ensure();
        kept_state = true;
    }
}

void release_python_thread_state()
{
    if (!kept_state) {
        return;
    }
    python_call call;
    if (call) {
        // Drops the hold (the lock stays, as the call took it); the call's
        // own release then destroys the thread state.
        PyGILState_Release(PyGILState_LOCKED);
        kept_state = false;
    }
}

python_call::python_call()
{
    if (!try_enter()) {
        return;
    }
    gil_state_ = static_cast<int>(PyGILState_Ensure());
    entered_ = true;
}

python_call::~python_call()
{
    if (entered_) {
        PyGILState_Release(static_cast<PyGILState_STATE>(gil_state_));
        leave();
    }
}

bool python_available() noexcept
{
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    return g.open && interpreter_running();
}

void close_python_gate()
{
    auto& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.open = false;
        g.paused = false; // a thread waiting at a pause finds the gate closed
    }
    g.resumed.notify_all();
    // Threads inside may be waiting for the interpreter lock; let them have it.
    const bool holds_lock = Py_IsInitialized() != 0 && PyGILState_Check() != 0;
    PyThreadState* saved = holds_lock ? PyEval_SaveThread() : nullptr;
    {
        std::unique_lock lock(g.mutex);
        g.idle.wait(lock, [&] { return g.inside == 0; });
    }
    if (saved != nullptr) {
        PyEval_RestoreThread(saved);
    }
}

void open_python_gate() noexcept
{
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.open = true;
}

void reset_python_gate_in_child() noexcept
{
    auto& g = gate();
    const bool open = g.open;
    new (&g.mutex) std::mutex();
    new (&g.idle) std::condition_variable();
    new (&g.resumed) std::condition_variable();
    g.inside = 0;
    g.open = open;
    g.paused = true;
}

void resume_python_gate_after_fork() noexcept
{
    auto& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.paused = false;
    }
    g.resumed.notify_all();
}

void resume_python_gate_in_forked_children()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function([] { resume_python_gate_after_fork(); }));
    registered = true;
}

} // namespace py_core
