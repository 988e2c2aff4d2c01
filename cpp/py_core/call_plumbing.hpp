#pragma once

// How a binding waits for the native operation it started. Three forms:
//
// - blocking: `wait_blocking` waits for the outcome with no time-out; no
//   Python code runs and no signal is looked at meanwhile;
// - interruptible: `interruptible_wait` waits in slices of 500 ms and runs
//   the pending Python signal handlers after each slice; a handler that
//   raises (Ctrl-C) cancels the operation and its exception is raised;
// - watched: `watched_wait` first looks at the outcome for a short window,
//   offering the processor between looks, then waits interruptibly; it
//   watches only on a thread whose last watched wait was short (see
//   `watch_history`);
// - future: the binding hands back a `Future` (`make_future`) or a
//   `FutureVoid` (`make_future_void`) at once, see "py_core/future.hpp".
//
// Interpreter lock rule: the waits are called with the interpreter lock
// RELEASED (inside `with_lock_released`, or a `py_core::lock_released`
// scope), never while holding it,
// so other Python threads and the native threads that call into Python keep
// running. The outcome is delivered by the promise's producer (see
// `async::to_std_future`), but the operation's own steps may still need the
// main queue: do not wait from the main-queue thread.
//
// Calling order of a binding: convert the arguments (lock held); open the
// `lock_released` scope; start the operation; wait; close the scope; convert
// the result (lock held). A native error is rethrown unchanged and becomes
// the mapped Python exception type at the module boundary; a promise that is
// cancelled or dropped before its outcome raises `async::operation_cancelled`.

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <source_location>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/future.hpp"
#include "py_core/lock_retake.hpp"

namespace py_core {

// Length of one slice of an interruptible wait.
inline constexpr std::chrono::milliseconds interrupt_check_interval{500};

namespace impl {

// Throws `async::wait_on_same_thread` on the main-queue thread: the steps of
// the awaited operation may be queued behind the wait itself.
void refuse_main_queue_wait();

// Aborts, naming the caller's line, when the calling thread holds the
// interpreter lock: every other Python thread, and every native thread that
// calls into Python, would stop until the wait ends.
void expect_interpreter_lock_released(std::source_location where = std::source_location::current()) noexcept;

// Takes the interpreter lock (the caller released it) and runs the pending
// Python signal handlers. When one raised, calls `cancel_operation` and
// throws the handler's exception as `pybind11::error_already_set`; the lock
// is given back as the exception leaves.
void run_signal_handlers(const std::function<void()>& cancel_operation);

} // namespace impl

// Blocking form. Precondition: the interpreter lock is released (checked:
// a wait that holds it aborts, naming the binding's line).
template <typename T>
T wait_blocking(async::promise<T> promise, std::source_location where = std::source_location::current())
{
    impl::expect_interpreter_lock_released(where);
    impl::refuse_main_queue_wait();
    return async::to_std_future(promise).get();
}

// Interruptible form. Precondition: the interpreter lock is released. The
// caller keeps `promise`; a raising signal handler cancels it. Signal
// handlers run only on the interpreter's main thread, so a wait on another
// Python thread lasts until the operation ends.
template <typename T>
T interruptible_wait(async::promise<T>& promise, std::source_location where = std::source_location::current())
{
    impl::expect_interpreter_lock_released(where);
    impl::refuse_main_queue_wait();
    auto outcome = async::to_std_future(promise);
    // No check before the first full slice: an operation that ends within
    // 500 ms never runs a signal handler.
    while (outcome.wait_until(std::chrono::steady_clock::now() + interrupt_check_interval) !=
           std::future_status::ready) {
        impl::run_signal_handlers([&promise] { promise.cancel(); });
    }
    return outcome.get();
}

// How long a watched wait looks at its outcome before it sleeps.
inline constexpr std::chrono::microseconds watch_window{200};

// The longest wait after which the next one watches: a quarter of the
// window, so that a watch is mostly over well within the window.
inline constexpr std::chrono::microseconds watch_after{50};

// What a thread's watched waits learnt: whether the next one watches. A
// watch saves the sleep and the wake-up of an operation that ends within
// the window, a few microseconds of processor time on each side, but every
// microsecond of it is processor time: all of the wait for an operation
// that ends within the window, the whole window for one that ends later.
// The last wait's length is the guess for the next one: after a wait that
// ended within `watch_after` the next one watches, after a longer one
// (watched or not) it sleeps at once. Operations of a few hundred
// microseconds, which vary about the window from one to the next, then
// sleep instead of watching most of their length every other time. A
// thread's first wait watches. Not shared between threads.
class watch_history {
public:
    [[nodiscard]] bool watches() const noexcept { return last_was_short_; }
    // `waited`: from the start of the wait to its outcome, watch included.
    void record(std::chrono::steady_clock::duration waited) noexcept { last_was_short_ = waited <= watch_after; }

private:
    bool last_was_short_ = true;
};

namespace impl {
// The history of the calling thread's watched waits.
watch_history& this_thread_watch_history() noexcept;
} // namespace impl

// Watched form: looks at the outcome for up to `watch_window` when
// `history` says so, then waits interruptibly (above), and records the
// wait's length in `history` however it ends. Precondition: the
// interpreter lock is released.
template <typename T>
T watched_wait(async::promise<T>& promise, watch_history& history = impl::this_thread_watch_history(),
               std::source_location where = std::source_location::current())
{
    const auto start = std::chrono::steady_clock::now();
    struct record_at_end {
        watch_history& history;
        std::chrono::steady_clock::time_point start;
        ~record_at_end() { history.record(std::chrono::steady_clock::now() - start); }
    } const record{history, start};
    if (history.watches()) {
        const auto until = start + watch_window;
        while (!promise.is_ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    return interruptible_wait(promise, where);
}

// Runs `wait` with the interpreter lock released and takes the lock back
// through the gate that parks a thread once the interpreter has begun to end
// (see "py_core/lock_retake.hpp"). An unwind that ends the thread from inside
// `wait` is never caught and kept, and the lock is not taken back while it
// passes: the thread is ending.
template <typename F>
std::invoke_result_t<F&> with_lock_released(F&& wait)
{
    using R = std::invoke_result_t<F&>;
    PyThreadState* const saved = PyEval_SaveThread();
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    try {
        if constexpr (std::is_void_v<R>) {
            wait();
        } else {
            value.emplace(wait());
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    retake_interpreter_lock(saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<R>) {
        return std::move(*value);
    }
}

// The interruptible form for a promise the caller does not keep.
template <typename T>
T wait_interruptible(async::promise<T> promise)
{
    return interruptible_wait(promise);
}

} // namespace py_core

namespace morvenic_api_py {

// The error translator handed to the typed futures of the module bindings.
inline pybind11::object to_runtime_error(std::exception_ptr error)
{
    return py_core::exception_to_runtime_error(std::move(error));
}

} // namespace morvenic_api_py
