#include "py_core/python_gate.hpp"

#include <Python.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace py_core {

namespace {

struct gate_state {
    std::mutex mutex;
    std::condition_variable idle;
    int inside = 0;
    bool open = false;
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
    std::lock_guard lock(g.mutex);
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

} // namespace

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
    }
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
    g.inside = 0;
    g.open = open;
}

} // namespace py_core
