// The blocking and interruptible waits as a binding makes them, driven from
// the embedded interpreter that future_test.cpp starts for this executable.

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <signal.h>
#include <thread>
#include <time.h>
#include <vector>

#include "async/promise.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/exception_types.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/run_python.hpp"

namespace py = pybind11;

namespace {

// An operation that ends only when the test says so (or never).
struct operation {
    // What the last wait returned, kept here for Python to read after the
    // pending interrupt has been raised.
    std::optional<int> returned;
    async::handle_base<int> handle;
    async::promise<int> promise;
    std::thread finisher;

    operation()
    {
        auto [h, p] = async::make_promise_handle<int>();
        handle = std::move(h);
        promise = std::move(p);
    }
    ~operation()
    {
        if (finisher.joinable()) {
            py::gil_scoped_release release;
            finisher.join();
        }
    }

    // Ends the operation from another thread after `seconds` (a negative
    // value: never); `fail` makes it end with a missing key.
    void finish_after(double seconds, int value, bool fail)
    {
        if (seconds < 0) {
            return;
        }
        finisher = std::thread([this, seconds, value, fail] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            if (fail) {
                handle.set_exception(std::make_exception_ptr(storage::storage_key_not_found("gone")));
            } else {
                handle.set_value(value);
            }
        });
    }
};

// A SIGINT that arrived just before the wait: the C-level handler only
// marked it pending, and no Python code ran since.
void interrupt_if(bool pending)
{
    if (pending) {
        PyErr_SetInterrupt();
    }
}

// The shape of a binding: lock released around start and wait.
int wait_interruptibly(operation& op, bool interrupt_pending)
{
    interrupt_if(interrupt_pending);
    py::gil_scoped_release release;
    op.returned = py_core::interruptible_wait(op.promise);
    return *op.returned;
}

int wait_plainly(operation& op, bool interrupt_pending)
{
    interrupt_if(interrupt_pending);
    py::gil_scoped_release release;
    op.returned = py_core::wait_blocking(std::move(op.promise));
    return *op.returned;
}

// A binding that forgot to release the interpreter lock.
int wait_holding_the_lock(operation& op)
{
    return py_core::wait_blocking(std::move(op.promise));
}

} // namespace

PYBIND11_EMBEDDED_MODULE(wait_probe, m)
{
    py::class_<operation, std::shared_ptr<operation>>(m, "Operation")
        .def(py::init<>())
        .def("finish_after", &operation::finish_after, py::arg("seconds"), py::arg("value") = 7,
             py::arg("fail") = false)
        .def("cancel_elsewhere", [](operation& op) { op.handle.cancel(); })
        .def("cancelled", [](operation& op) { return op.handle.is_cancelled(); })
        .def_readonly("returned", &operation::returned)
        .def("wait_interruptibly", &wait_interruptibly, py::arg("interrupt_pending") = false)
        .def("wait_plainly", &wait_plainly, py::arg("interrupt_pending") = false)
        .def("wait_holding_the_lock", &wait_holding_the_lock);
    m.def("send_sigint_after", [](double seconds) {
        std::thread([seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            ::kill(::getpid(), SIGINT);
        }).detach();
    });
    py_core::register_key_error_translator();
}

namespace {

using test_support::run_python;

const char* const helpers = R"(
import signal, time
import wait_probe

def interrupted_after(call):
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start
    raise AssertionError("no KeyboardInterrupt")

def returned_then_interrupted(op, call):
    # The pending interrupt is seen by Python only once the call returned.
    try:
        call()
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        pass
    return op.returned
)";

TEST(interruptible_wait, a_pending_sigint_ends_a_never_finishing_wait_within_a_slice)
{
    run_python(helpers);
    run_python(R"(
op = wait_probe.Operation()
elapsed = interrupted_after(lambda: op.wait_interruptibly(interrupt_pending=True))
assert 0.45 <= elapsed < 1.2, elapsed
assert op.cancelled(), "the operation must be cancelled"
)");
}

TEST(interruptible_wait, a_sigint_delivered_during_the_wait_raises_within_about_half_a_second)
{
    run_python(helpers);
    run_python(R"(
op = wait_probe.Operation()
wait_probe.send_sigint_after(0.8)
elapsed = interrupted_after(op.wait_interruptibly)
# Signalled at 0.8 s, seen at the end of the slice that began at 0.5 s.
assert 0.8 <= elapsed < 1.6, elapsed
assert op.cancelled()
)");
}

TEST(interruptible_wait, an_outcome_within_the_first_slice_returns_without_a_signal_check)
{
    run_python(helpers);
    run_python(R"(
op = wait_probe.Operation()
op.finish_after(0.1, 41)
assert returned_then_interrupted(op, lambda: op.wait_interruptibly(interrupt_pending=True)) == 41
assert not op.cancelled()
)");
}

TEST(interruptible_wait, a_handler_that_returns_keeps_the_wait_going)
{
    run_python(helpers);
    run_python(R"(
calls = []
previous = signal.signal(signal.SIGINT, lambda *args: calls.append(args[0]))
try:
    op = wait_probe.Operation()
    op.finish_after(0.7, 5)
    assert op.wait_interruptibly(interrupt_pending=True) == 5
    assert calls == [signal.SIGINT], calls
finally:
    signal.signal(signal.SIGINT, previous)
)");
}

TEST(interruptible_wait, errors_and_cancellations_of_the_operation_are_raised_as_such)
{
    run_python(helpers);
    run_python(R"(
op = wait_probe.Operation()
op.finish_after(0.6, fail=True)
try:
    op.wait_interruptibly()
except KeyError as error:
    assert error.args == ("gone ",), error.args
else:
    raise AssertionError("no KeyError")

op = wait_probe.Operation()
op.cancel_elsewhere()
try:
    op.wait_interruptibly()
except RuntimeError as error:
    assert str(error) == "The async operation was cancelled.", str(error)
else:
    raise AssertionError("no RuntimeError")
)");
}

TEST(blocking_wait, an_interrupt_is_seen_only_after_the_operation_ended)
{
    run_python(helpers);
    run_python(R"(
op = wait_probe.Operation()
op.finish_after(0.7, 9)
assert returned_then_interrupted(op, lambda: op.wait_plainly(interrupt_pending=True)) == 9
assert not op.cancelled()
)");
}

} // namespace

namespace {

TEST(blocking_wait, waits_on_two_python_threads_run_at_the_same_time)
{
    run_python(helpers);
    run_python(R"(
import threading
ops = [wait_probe.Operation() for _ in range(2)]

def start_and_wait(op):
    op.finish_after(0.4, 3)
    op.wait_plainly()

waiters = [threading.Thread(target=start_and_wait, args=(op,)) for op in ops]
start = time.monotonic()
for waiter in waiters:
    waiter.start()
for waiter in waiters:
    waiter.join()
elapsed = time.monotonic() - start
# Neither wait holds the interpreter lock, so they overlap.
assert [op.returned for op in ops] == [3, 3]
assert elapsed < 0.7, elapsed
)");
}

TEST(blocking_wait_death, a_wait_holding_the_interpreter_lock_aborts_naming_the_binding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    run_python(helpers);
    EXPECT_DEATH(run_python("op = wait_probe.Operation()\nop.finish_after(0.1, 1)\nop.wait_holding_the_lock()\n"),
                 "call_plumbing_test\\.cpp:[0-9]+: a binding waited for an operation while holding the "
                 "interpreter lock");
}

TEST(watch_history, the_next_wait_watches_only_after_one_that_ended_within_a_quarter_of_the_window)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    struct wait_case {
        const char* name;
        std::vector<std::chrono::steady_clock::duration> waits;
        bool watches;
    };
    const wait_case cases[] = {
        {"a thread's first wait", {}, true},
        {"after a short wait", {microseconds(20)}, true},
        {"after a wait of a quarter of the window", {microseconds(50)}, true},
        {"after a wait just past a quarter of the window", {microseconds(50) + std::chrono::nanoseconds(1)}, false},
        {"after a wait of the whole window", {microseconds(200)}, false},
        {"after a wait just past the window", {microseconds(200) + std::chrono::nanoseconds(1)}, false},
        {"after a long wait", {milliseconds(5)}, false},
        {"after a long wait, then a short one", {milliseconds(5), microseconds(50)}, true},
        {"after a short wait, then a long one", {microseconds(50), milliseconds(5)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        py_core::watch_history history;
        for (const auto waited : c.waits) {
            history.record(waited);
        }
        EXPECT_EQ(history.watches(), c.watches);
    }
}

TEST(watched_wait, a_thread_whose_operations_outlast_the_window_sleeps_instead_of_watching)
{
    // A fresh thread, with a fresh history, waits for operations that each
    // end 10 ms after it is about to wait. Its first wait watches (its guess
    // is a short operation); each wait that outlasted the window leaves the
    // thread's own history sleeping at once the next time. A thread kept off
    // the processor for longer than the operation finds it ended already,
    // and rightly records a short wait; not all of them are. (How much
    // processor time a sleeping wait saves depends on the machine's load.)
    constexpr int waits = 6;
    std::vector<int> values;
    std::vector<bool> watched_before, watches_after;
    std::thread waiter([&] {
        const auto& history = py_core::impl::this_thread_watch_history();
        for (int i = 0; i < waits; ++i) {
            auto [handle, promise] = async::make_promise_handle<int>();
            std::promise<void> waiting;
            std::thread finisher([handle = std::move(handle), about_to_wait = waiting.get_future(), i]() mutable {
                about_to_wait.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                handle.set_value(i);
            });
            watched_before.push_back(history.watches());
            waiting.set_value();
            values.push_back(py_core::watched_wait(promise));
            watches_after.push_back(history.watches());
            finisher.join();
        }
    });
    {
        py::gil_scoped_release release;
        waiter.join();
    }
    ASSERT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(watched_before.front());
    for (int i = 1; i < waits; ++i) {
        EXPECT_EQ(watched_before[static_cast<std::size_t>(i)], watches_after[static_cast<std::size_t>(i - 1)]) << i;
    }
    EXPECT_NE(std::count(watches_after.begin(), watches_after.end(), false), 0);
}

TEST(watched_wait, a_failed_operation_is_raised_and_its_wait_still_counts)
{
    // A wait that ends in the operation's error, well past the window, is
    // recorded like any other: the next wait does not watch. The error is
    // set 3 ms after the waiting thread is about to wait; a thread kept off
    // the processor longer than that finds it set already and rightly
    // records a short wait, so the case is tried again. A wait whose error
    // is not recorded leaves a fresh history watching in every try.
    bool recorded = false;
    for (int attempt = 0; attempt < 20 && !recorded; ++attempt) {
        py_core::watch_history history;
        auto [handle, promise] = async::make_promise_handle<int>();
        std::promise<void> waiting;
        std::thread finisher([handle = std::move(handle), about_to_wait = waiting.get_future()]() mutable {
            about_to_wait.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            handle.set_exception(std::make_exception_ptr(storage::storage_key_not_found("gone")));
        });
        {
            py::gil_scoped_release release;
            waiting.set_value();
            EXPECT_THROW(py_core::watched_wait(promise, history), storage::storage_key_not_found);
            finisher.join();
        }
        recorded = !history.watches();
    }
    EXPECT_TRUE(recorded);
}

} // namespace
