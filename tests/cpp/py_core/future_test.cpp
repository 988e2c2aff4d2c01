/*
 * Runs Python scripts against the native futures and the logging bridge in an interpreter that
 * lives for the whole test program. The scripts create operations through the future_probe module,
 * turn each promise into a future, and then complete, fail or cancel the operation while a
 * consumer blocks or awaits. The environment sets up the interpreter, the gate, the main queue,
 * the registry and the shared script helpers before the first test. Native code that waits for
 * another thread releases the interpreter lock first, because that thread may need it.
 */
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/logger.hpp"
#include "py_core/define_future.hpp"
#include "py_core/future.hpp"
#include "py_core/future_registry.hpp"
#include "py_core/logger_adapter_python.hpp"
#include "py_core/python_gate.hpp"
#include "support/run_python.hpp"

namespace py = pybind11;

namespace {

// An operation whose outcome the test decides: its promise feeds a Future.
struct pending_operation {
    // Stays with the operation after the promise has gone, so a script can still settle it or ask
    // whether it was cancelled.
    async::handle_base<bool> handle;
    // Moved out by future(), so a script calls that once per operation.
    async::promise<bool> promise;

    pending_operation()
    {
        auto [h, p] = async::make_promise_handle<bool>();
        handle = std::move(h);
        promise = std::move(p);
    }
};

// The counterpart without a value. Its future comes from make_future_void, offers wait in place of
// result, and words the error for a second consumer differently.
struct pending_void_operation {
    async::handle_base<void> handle;
    async::promise<void> promise;

    pending_void_operation()
    {
        auto [h, p] = async::make_promise_handle<void>();
        handle = std::move(h);
        promise = std::move(p);
    }
};

} // namespace

PYBIND11_EMBEDDED_MODULE(future_probe, m)
{
    py_core::define_future(m);
    py::class_<pending_operation, std::shared_ptr<pending_operation>>(m, "Pending")
        .def(py::init<>())
        .def("future",
             [](pending_operation& op) {
                 return py_core::make_future<bool>(std::move(op.promise), [](bool&& v) { return py::bool_(v); });
             })
        .def("succeed", [](pending_operation& op, bool value) { op.handle.set_value(value); })
        .def("fail",
             [](pending_operation& op, const std::string& text) {
                 // pybind11 maps std::runtime_error to RuntimeError with the same text, which is
                 // what the scripts compare.
                 op.handle.set_exception(std::make_exception_ptr(std::runtime_error(text)));
             })
        .def("cancelled", [](pending_operation& op) { return op.handle.is_cancelled(); });
    py::class_<pending_void_operation, std::shared_ptr<pending_void_operation>>(m, "PendingVoid")
        .def(py::init<>())
        .def("future", [](pending_void_operation& op) { return py_core::make_future_void(std::move(op.promise)); })
        .def("succeed", [](pending_void_operation& op) { op.handle.set_value(); })
        .def("fail",
             [](pending_void_operation& op, const std::string& text) {
                 op.handle.set_exception(std::make_exception_ptr(std::runtime_error(text)));
             })
        .def("cancelled", [](pending_void_operation& op) { return op.handle.is_cancelled(); });
    m.def("cancel_all", [] {
        // As the module's teardown does: from the main-queue thread, with the
        // interpreter lock released here.
        std::promise<void> done;
        auto finished = done.get_future();
        async::run_on_main([&done] {
            py_core::cancel_all_futures();
            done.set_value();
        });
        // The queued task may need the interpreter lock, or sit behind one that does; waiting with
        // the lock held could then block both threads for good.
        py::gil_scoped_release release;
        finished.wait();
    });
    m.def("registry_on", [](bool on) { on ? py_core::enable_future_registry() : py_core::disable_future_registry(); });
}

namespace {

class python_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Started here and not during static initialization, because pybind11 can add embedded
        // modules only before the interpreter starts, and each test file adds its own from a
        // static initializer.
        interpreter_ = std::make_unique<py::scoped_interpreter>();
        py_core::open_python_gate();
        async::set_current_main_queue(async::main_queue());
        // Futures made while the registry is off are not reached by cancel_all, so a test that
        // switches it off must switch it on again.
        py_core::enable_future_registry();
        // Runs in the globals of __main__, whose names outlive this call, so later scripts use
        // these helpers without importing them. raises compares the whole error text; eventually
        // polls, since an outcome may arrive from another thread, and its sleep lets other Python
        // threads run.
        py::exec(R"(
import asyncio, gc, threading, time
import future_probe as probe

def complete_later(action, delay=0.05):
    timer = threading.Timer(delay, action)
    timer.start()
    return timer

def raises(call, kind, text):
    try:
        call()
    except kind as error:
        assert str(error) == text, repr(error)
        return
    raise AssertionError("no error from " + repr(call))

def eventually(check, timeout=20.0):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.01)
)");
    }

    void TearDown() override
    {
        py_core::close_python_gate();
        {
            // Giving up the queue may involve work that still wants the interpreter lock, so this
            // thread does not hold it meanwhile.
            py::gil_scoped_release release;
            async::set_current_main_queue({});
        }
        // Comes last: the scope above has ended, so this thread holds the interpreter lock again,
        // as finalizing requires.
        interpreter_.reset();
    }

private:
    std::unique_ptr<py::scoped_interpreter> interpreter_;
};

// GoogleTest takes ownership of the environment. The variable exists so that the registration runs
// during static initialization, before the tests start.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new python_environment);

using test_support::run_python;

TEST(python_future, result_blocks_until_the_operation_completes)
{
    // The timer's thread needs the interpreter lock to call succeed, so result must release it
    // while it waits or this script would hang. The second result call fails because the first
    // took the only consumer slot.
    run_python(R"(
op = probe.Pending()
f = op.future()
assert not f.is_completed()
complete_later(lambda: op.succeed(True))
assert f.result() is True
assert f.is_completed()
raises(f.result, RuntimeError, "Future callback already set")
)");
}

TEST(python_future, failures_reach_blocking_and_awaiting_consumers)
{
    // A failure counts as completion, so is_completed turns true before result raises. The second
    // half sends the same error through a suspended await.
    run_python(R"(
op = probe.Pending()
f = op.future()
op.fail("disk on fire")
eventually(f.is_completed)
raises(f.result, RuntimeError, "disk on fire")

op = probe.Pending()
async def awaited():
    asyncio.get_running_loop().call_later(0.02, op.fail, "disk on fire")
    await op.future()
raises(lambda: asyncio.run(awaited()), RuntimeError, "disk on fire")
)");
}

TEST(python_future, awaiting_delivers_the_value_and_takes_the_only_consumer_slot)
{
    // The two rounds cover an outcome that arrives during the await and one that is there before
    // it. Either way the await uses up the slot for result and for another await.
    run_python(R"(
async def awaited(already_done):
    op = probe.Pending()
    f = op.future()
    if already_done:
        op.succeed(True)
        eventually(f.is_completed)
    else:
        asyncio.get_running_loop().call_later(0.02, op.succeed, True)
    value = await f
    raises(f.result, RuntimeError, "Future callback already set")
    raises(lambda: f.__await__(), RuntimeError, "Future callback already set")
    return value

for already_done in (False, True):
    assert asyncio.run(awaited(already_done)) is True
)");
}

TEST(python_future, a_future_dropped_while_awaited_still_completes)
{
    // The script keeps no name for the future. The collection at 0.02 s falls between the start of
    // the await and the outcome at 0.05 s, so a future kept alive by nothing but a collectable
    // cycle would be lost.
    run_python(R"(
async def awaited():
    op = probe.Pending()
    loop = asyncio.get_running_loop()
    loop.call_later(0.02, gc.collect)
    loop.call_later(0.05, op.succeed, True)
    return await op.future()
assert asyncio.run(awaited()) is True
)");
}

TEST(python_future, cancelling_the_awaiting_task_or_the_future_cancels_the_operation)
{
    // The first sleep lets the task reach its await before anything is cancelled. Cancellation may
    // reach the operation a little later, so the script checks up to 100 times, 0.01 s apart, for
    // about one second.
    run_python(R"(
async def cancelled_through(how):
    op = probe.Pending()
    f = op.future()
    task = asyncio.ensure_future(f)
    await asyncio.sleep(0.02)
    if how == "task":
        task.cancel()
    else:
        f.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    else:
        raise AssertionError("the awaiting task was not cancelled")
    for _ in range(100):
        if op.cancelled():
            return True
        await asyncio.sleep(0.01)
    return False

for how in ("task", "future"):
    assert asyncio.run(cancelled_through(how)), how
)");
}

TEST(python_future, cancel_after_completion_keeps_the_result_and_before_it_fails_the_result)
{
    // Cancelling a settled future changes nothing. Cancelling a pending one marks the operation as
    // cancelled but not as completed, and result then raises instead of waiting.
    run_python(R"(
op = probe.Pending()
f = op.future()
op.succeed(True)
eventually(f.is_completed)
f.cancel()
assert f.is_completed()
assert f.result() is True

op = probe.Pending()
f = op.future()
f.cancel()
assert op.cancelled()
assert not f.is_completed()
raises(f.result, RuntimeError, "The async operation was cancelled.")
)");
}

TEST(python_future_void, wait_and_await_each_allow_one_consumer)
{
    run_python(R"(
op = probe.PendingVoid()
f = op.future()
assert not f.is_completed()
complete_later(op.succeed)
assert f.wait() is None
assert f.is_completed()
raises(f.wait, RuntimeError, "Callback already set")
raises(lambda: f.__await__(), RuntimeError, "Callback already set")

async def awaited():
    op = probe.PendingVoid()
    f = op.future()
    asyncio.get_running_loop().call_later(0.02, op.succeed)
    value = await f
    raises(f.wait, RuntimeError, "Callback already set")
    return value
assert asyncio.run(awaited()) is None

op = probe.PendingVoid()
f = op.future()
op.fail("no space")
raises(f.wait, RuntimeError, "no space")
)");
}

TEST(python_future, cancel_all_reaches_every_live_future_while_the_registry_is_on)
{
    // The futures are kept in variables because only live ones can be reached. Switching off and
    // on again empties the registry, so forgotten survives the second cancel_all and later does
    // not. The script ends with the registry on, as it began.
    run_python(R"(
probe.registry_on(False)
unregistered = probe.Pending()
unregistered_future = unregistered.future()
probe.registry_on(True)
ops = [probe.Pending() for _ in range(3)]
futures = [op.future() for op in ops]
void_op = probe.PendingVoid()
void_future = void_op.future()
done = probe.Pending()
done_future = done.future()
done.succeed(True)
eventually(done_future.is_completed)
probe.cancel_all()
assert all(op.cancelled() for op in ops)
assert void_op.cancelled()
assert not unregistered.cancelled()
assert done_future.result() is True
# Switching the registry off forgets its members.
forgotten = probe.Pending()
forgotten_future = forgotten.future()
probe.registry_on(False)
probe.registry_on(True)
later = probe.Pending()
later_future = later.future()
probe.cancel_all()
assert not forgotten.cancelled()
assert later.cancelled()
)");
}

TEST(python_logging_bridge, records_from_worker_threads_reach_python_logging)
{
    base::logger_registry::add(std::make_shared<py_core::logger_adapter_python>());
    run_python(R"(
import logging
class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage(), threading.current_thread() is threading.main_thread()))
keep = Keep()
logger = logging.getLogger("morvenic.async")
logger.setLevel(logging.DEBUG)
logger.addHandler(keep)
)");
    std::thread worker([] {
        base::log_error("morvenic.async", "worker says {}", 42);
        base::log_debug("morvenic.async", "quiet {}", 1);
    });
    {
        // The worker's log calls may need the interpreter lock, so joining with it held could
        // deadlock.
        py::gil_scoped_release release;
        worker.join();
    }
    // Waits for both records, since they may arrive after the worker has ended. A native error is
    // expected at level CRITICAL, and the final False says that the handler ran off Python's main
    // thread.
    run_python(R"(
eventually(lambda: len(keep.records) == 2)
assert keep.records == [("morvenic.async", logging.CRITICAL, "worker says 42", False),
                        ("morvenic.async", 10, "quiet 1", False)], keep.records
logger.removeHandler(keep)
)");
    // Takes the adapter out again, so messages logged by later tests do not go through it into
    // Python.
    base::logger_registry::remove("python");
}

} // namespace
