#include "py_core/call_plumbing.hpp"

#include "async/exception.hpp"
#include "async/queue.hpp"
#include "base/assert.hpp"
#include "py_core/python_gate.hpp"

namespace py = pybind11;

namespace py_core::impl {

void refuse_main_queue_wait()
{
    if (async::current_main_queue() && async::is_main_thread()) {
        throw async::wait_on_same_thread();
    }
}

void expect_interpreter_lock_released(std::source_location where) noexcept
{
    // PyGILState_Check answers "held" before the interpreter is set up, so
    // it is asked only while the interpreter runs.
    base::check_invariant(Py_IsInitialized() == 0 || PyGILState_Check() == 0,
                          "a binding waited for an operation while holding the interpreter lock", where);
}

void run_signal_handlers(const std::function<void()>& cancel_operation)
{
    // Through the gate: a daemon thread still waiting once the interpreter
    // has begun to exit (its exit handlers may wait for transfers to stop)
    // must not take the lock of an interpreter that is gone; no handler can
    // run then anyway.
    const python_call lock;
    if (!lock) {
        return;
    }
    if (PyErr_CheckSignals() != 0) {
        // Cancelling touches no Python object; the operation's work that is
        // already done stays done, and its late outcome is dropped.
        cancel_operation();
        // Fetched while the lock is held.
        throw py::error_already_set();
    }
}

watch_history& this_thread_watch_history() noexcept
{
    thread_local watch_history history;
    return history;
}

} // namespace py_core::impl
