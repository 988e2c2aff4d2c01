// The Python logging bridge on its own, in the embedded interpreter that
// future_test.cpp starts for this executable.

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/logger.hpp"
#include "py_core/logger_adapter_python.hpp"
#include "support/run_python.hpp"

namespace py = pybind11;

namespace {

std::shared_ptr<py_core::logger_adapter_python> bridge;

} // namespace

PYBIND11_EMBEDDED_MODULE(logging_probe, m)
{
    m.def("start", [] { bridge = std::make_shared<py_core::logger_adapter_python>(); });
    m.def("log", [](int level, const std::string& name, py::bytes message) {
        bridge->log(level, name, std::string(message));
    });
    m.def("stop", [] { bridge.reset(); });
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

def eventually(check, timeout=3.0):
    end = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.01)

keep = Keep()
storage_logger = logging.getLogger("morvenic.storage")
storage_logger.setLevel(logging.DEBUG)
storage_logger.addHandler(keep)
)";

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

TEST(python_logging_bridge, a_message_that_is_not_utf8_is_lost_and_later_records_still_arrive)
{
    run_python(setup);
    run_python(R"(
unraisable = []
previous_hook = sys.unraisablehook
sys.unraisablehook = lambda report: unraisable.append(report.exc_type)
try:
    logging_probe.start()
    logging_probe.log(1, "morvenic.storage", b"bad \xff\xfe text")
    logging_probe.log(1, "morvenic.storage", b"good text")
    eventually(lambda: len(keep.records) == 1)
    assert keep.records[0][2] == "good text", keep.records
    eventually(lambda: unraisable)
    assert issubclass(unraisable[0], UnicodeDecodeError), unraisable
    logging_probe.stop()
finally:
    sys.unraisablehook = previous_hook
    storage_logger.removeHandler(keep)
)");
}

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
