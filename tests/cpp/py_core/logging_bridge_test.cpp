// The Python logging bridge on its own, in the embedded interpreter that
// future_test.cpp starts for this executable.

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "py_core/logger_adapter_python.hpp"
#include "support/run_python.hpp"

namespace py = pybind11;

namespace {

// Filled by start or install and emptied by stop, uninstall or log_many_then_stop. The log
// functions dereference it without a check, so a script must call them between the two.
std::shared_ptr<py_core::logger_adapter_python> bridge;

// Counts how often a record's text is made.
std::atomic<int> formatted{0};
// Wraps the value in a type of its own, so that turning it into text has to pass through the
// counting formatter below.
struct counted_argument {
    int value;
};

} // namespace

// Inherits the parsing of the format specification from the int formatter and replaces only the
// output step, so "{}" prints the plain number.
template <>
struct fmt::formatter<counted_argument> : fmt::formatter<int> {
    auto format(const counted_argument& a, fmt::format_context& context) const
    {
        // Counted here rather than where the record is logged, so a record that is dropped before
        // its text is made leaves the count alone.
        ++formatted;
        return fmt::formatter<int>::format(a.value, context);
    }
};

PYBIND11_EMBEDDED_MODULE(logging_probe, m)
{
    m.def("start", [] { bridge = std::make_shared<py_core::logger_adapter_python>(); });
    m.def("log", [](int level, const std::string& name, py::bytes message) {
        // Taking py::bytes lets a script send byte sequences that are not UTF-8; the std::string
        // gets them unchanged.
        bridge->log(level, name, std::string(message));
    });
    m.def("stop", [] { bridge.reset(); });
    // The bridge as the module installs it: the log registry's sink.
    m.def("install", [] {
        bridge = std::make_shared<py_core::logger_adapter_python>();
        base::logger_registry::add(bridge);
    });
    m.def("uninstall", [] {
        // The sink is removed by its name, and before this file's own reference goes, so later
        // records no longer reach it through the registry.
        base::logger_registry::remove("python");
        bridge.reset();
    });
    // Through the registry, as the system's code logs.
    m.def("emit", [](int level, const std::string& name, const std::string& text, int value) {
        // Text and value go in as separate arguments, not as a finished string. That leaves the
        // formatting to whoever accepts the record: "kept" and 3 become "kept 3" only then.
        base::logger_registry::log(level, name, "{} {}", text, counted_argument{value});
    });
    m.def("formatted", [] { return formatted.load(); });
    m.def("emit_from_threads", [](int threads, int per_thread) {
        // The lock is given up until the emitters are joined, so that records can be delivered to
        // Python while they are still being logged. Held across the joins, it would keep every
        // other Python thread waiting.
        py::gil_scoped_release unlocked;
        std::vector<std::thread> emitters;
        for (int t = 0; t < threads; ++t) {
            emitters.emplace_back([t, per_thread] {
                // Thread number and a rising counter go into each text, so the script can sort the
                // records by thread and check their order.
                for (int i = 0; i < per_thread; ++i) {
                    base::log_info("morvenic.storage", "thread {} record {}", t, i);
                }
            });
        }
        for (auto& e : emitters) {
            e.join();
        }
    });
    // All in one call that keeps the interpreter lock: the worker can take
    // at most the first record before the stop, and waits for the lock with
    // it while the bridge is destroyed.
    m.def("log_many_then_stop", [](int count) {
        for (int i = 0; i < count; ++i) {
            bridge->log(1, "morvenic.storage", "queued " + std::to_string(i));
        }
        bridge.reset();
    });
}

namespace {

using test_support::run_python;

// Run at the start of each test, for a fresh Keep handler on a logger that is shared by the whole
// process; that is why each script must remove its handler again. The fourth field of a record
// tells whether it was delivered on the main thread. Delivery happens on another thread, so
// scripts wait with eventually, whose sleep lets go of the interpreter lock and which fails after
// 20 seconds.
const char* const setup = R"(
import logging, sys, threading, time
import logging_probe

class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage(),
                             threading.current_thread() is threading.main_thread()))

def eventually(check, timeout=20.0):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.01)

keep = Keep()
storage_logger = logging.getLogger("morvenic.storage")
storage_logger.setLevel(logging.DEBUG)
storage_logger.addHandler(keep)
)";

// The native levels are not in the order of Python's: 3 arrives as CRITICAL, and 7, which lies
// outside 0 to 3, as ERROR. Comparing the whole list also checks the order of the records and that
// none came from the main thread.
TEST(python_logging_bridge, native_levels_reach_the_component_logger_at_their_python_levels)
{
    run_python(setup);
    run_python(R"(
logging_probe.start()
levels = [(0, logging.DEBUG), (1, logging.INFO), (2, logging.WARNING), (3, logging.CRITICAL), (7, logging.ERROR)]
for native, _ in levels:
    logging_probe.log(native, "morvenic.storage", b"record %d" % native)
eventually(lambda: len(keep.records) == len(levels))
assert keep.records == [("morvenic.storage", python, "record %d" % native, False) for native, python in levels], keep.records
logging_probe.stop()
storage_logger.removeHandler(keep)
)");
}

// A library's message may quote bytes of a damaged file.
TEST(python_logging_bridge, a_message_that_is_not_utf8_arrives_with_escapes_and_later_records_too)
{
    run_python(setup);
    // The bytes ff and fe must arrive as the visible text \xff\xfe. An exception on the delivering
    // thread could not reach the script, so the hook collects such reports; the second record
    // shows that delivery goes on after the bad one.
    run_python(R"(
unraisable = []
previous_hook = sys.unraisablehook
sys.unraisablehook = lambda report: unraisable.append(report.exc_type)
try:
    logging_probe.start()
    logging_probe.log(1, "morvenic.storage", b"bad \xff\xfe text")
    logging_probe.log(1, "morvenic.storage", b"good text")
    eventually(lambda: len(keep.records) == 2)
    assert [r[2] for r in keep.records] == ["bad \\xff\\xfe text", "good text"], keep.records
    assert not unraisable, unraisable
    logging_probe.stop()
finally:
    sys.unraisablehook = previous_hook
    storage_logger.removeHandler(keep)
)");
}

// Each round logs one record with the level switched off and one directly after it is switched on,
// so a stale idea of the level on the native side would lose the second. The three groups of 30
// rounds expect 90 records, and the short sleep before the comparison gives a wrongly kept one
// time to show up.
TEST(python_logging_bridge, a_record_logged_right_after_set_level_arrives_and_none_from_before)
{
    run_python(setup);
    run_python(R"(
logging_probe.install()
try:
    rounds = 30
    expected = []
    # Python judges a record again when it is delivered, so each round waits
    # for its kept record before the level goes up again.
    def round(switch_off, switch_on, level, name, i):
        switch_off()
        logging_probe.emit(level, name, "dropped", i)
        switch_on()
        logging_probe.emit(level, name, "kept", i)
        expected.append((name, {0: logging.DEBUG, 2: logging.WARNING}[level], "kept %d" % i, False))
        eventually(lambda: len(keep.records) >= len(expected))
    # A component logger that exists, one that does not yet (its level comes
    # from its parent), and the whole of logging switched off and on.
    for name in ("morvenic.storage", "morvenic.storage.local"):
        for i in range(rounds):
            round(lambda: storage_logger.setLevel(logging.WARNING), lambda: storage_logger.setLevel(logging.DEBUG),
                  0, name, i)
    for i in range(rounds):
        round(lambda: logging.disable(logging.CRITICAL), lambda: logging.disable(logging.NOTSET),
              2, "morvenic.storage", i)
    time.sleep(0.1)
    assert keep.records == expected, [r for r in keep.records if r not in expected][:3]
finally:
    logging_probe.uninstall()
    storage_logger.removeHandler(keep)
)");
}

// The count runs on for the life of the process, so the script compares it with its value before
// the first record. Three records are logged and one is kept, hence a difference of 1.
TEST(python_logging_bridge, a_record_python_drops_is_never_formatted)
{
    run_python(setup);
    run_python(R"(
logging_probe.install()
try:
    storage_logger.setLevel(logging.WARNING)
    before = logging_probe.formatted()
    # Refused at the logging call, and (a name the bridge does not know
    # ahead) on delivery, after the level check.
    logging_probe.emit(0, "morvenic.storage", "dropped", 1)
    logging_probe.emit(0, "elsewhere.child", "dropped", 2)
    logging_probe.emit(2, "morvenic.storage", "kept", 3)
    eventually(lambda: len(keep.records) == 1)
    assert keep.records[0][2] == "kept 3", keep.records
    assert logging_probe.formatted() - before == 1
finally:
    logging_probe.uninstall()
    storage_logger.removeHandler(keep)
)");
}

// Eight threads with 500 records each make 4000. Every thread's counters must read 0 to 499 in
// order, so a lost, doubled or swapped record fails, while the threads may interleave freely. The
// five single records that follow, with pauses between them, would raise the state count above 1
// if a later batch came with a new thread state.
TEST(python_logging_bridge, many_threads_lose_nothing_and_one_thread_state_delivers_every_batch)
{
    run_python(setup);
    run_python(R"(
states = threading.local()
state_count = [0]
class CountStates(logging.Handler):
    def emit(self, record):
        # A new thread state starts with a fresh threading.local.
        if not getattr(states, "seen", False):
            states.seen = True
            state_count[0] += 1
counter = CountStates()
storage_logger.addHandler(counter)
logging_probe.install()
try:
    threads, per_thread = 8, 500
    logging_probe.emit_from_threads(threads, per_thread)
    eventually(lambda: len(keep.records) >= threads * per_thread)
    by_thread = {}
    for name, level, message, _ in keep.records:
        assert (name, level) == ("morvenic.storage", logging.INFO)
        _, t, _, i = message.split()
        by_thread.setdefault(int(t), []).append(int(i))
    assert by_thread == {t: list(range(per_thread)) for t in range(threads)}
    # Separate batches, still the same thread state.
    for i in range(5):
        logging_probe.emit(1, "morvenic.storage", "batch", i)
        eventually(lambda: len(keep.records) == threads * per_thread + i + 1)
        time.sleep(0.02)
    assert state_count[0] == 1, state_count
finally:
    logging_probe.uninstall()
    storage_logger.removeHandler(counter)
    storage_logger.removeHandler(keep)
)");
}

// The sleep gives records that wrongly survived the stop time to arrive. One is allowed, since the
// worker may already have taken it, so the bound is 1 and not 0.
TEST(python_logging_bridge, destroying_the_bridge_drops_what_is_still_queued)
{
    run_python(setup);
    run_python(R"(
logging_probe.start()
logging_probe.log_many_then_stop(50)
time.sleep(0.2)
assert len(keep.records) <= 1, len(keep.records)
storage_logger.removeHandler(keep)
)");
}

} // namespace
