#include "py_core/logger_adapter_python.hpp"

#include <Python.h>

#include <pybind11/pybind11.h>

#include "async/bg_queue.hpp"
#include "async/task.hpp"
#include "py_core/python_gate.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

enum level_slot { debug_slot, info_slot, warning_slot, error_slot, critical_slot };

} // namespace

logger_adapter_python::logger_adapter_python() : worker_(async::bg_queue(1))
{
    py::gil_scoped_acquire lock;
    auto logging = py::module_::import("logging");
    levels_ = {logging.attr("DEBUG").cast<int>(), logging.attr("INFO").cast<int>(),
               logging.attr("WARNING").cast<int>(), logging.attr("ERROR").cast<int>(),
               logging.attr("CRITICAL").cast<int>()};
}

logger_adapter_python::~logger_adapter_python()
{
    stopped_.store(true);
    worker_.clear();
    // Joining the worker may wait for a record that waits for the
    // interpreter lock: never hold the lock while joining.
    PyThreadState* saved = nullptr;
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        saved = PyEval_SaveThread();
    }
    worker_ = {};
    if (saved != nullptr) {
        PyEval_RestoreThread(saved);
    }
}

std::string logger_adapter_python::name() const
{
    return "python";
}

int logger_adapter_python::python_level(int level) const noexcept
{
    switch (level) {
    case base::log_level::debug:
        return levels_[debug_slot];
    case base::log_level::info:
        return levels_[info_slot];
    case base::log_level::warning:
        return levels_[warning_slot];
    case base::log_level::error:
        return levels_[critical_slot];
    default:
        return levels_[error_slot];
    }
}

void logger_adapter_python::log(int level, const std::string& logger_name, const std::string& message)
{
    worker_.submit([this, level, logger_name, message] { deliver(level, logger_name, message); },
                   async::urgent_priority);
}

void logger_adapter_python::deliver(int level, const std::string& logger_name, const std::string& message) const
{
    const int python_level_number = python_level(level);
    if (stopped_.load() || Py_IsInitialized() == 0) {
        return;
    }
    python_call call;
    if (!call) {
        return; // the interpreter is exiting
    }
    try {
        py::module_::import("logging").attr("getLogger")(logger_name).attr("log")(python_level_number, message);
    } catch (py::error_already_set& error) {
        // A text that is not UTF-8, or a failing logger: the record is lost.
        error.discard_as_unraisable("forwarding a morvenic log record");
    } catch (const std::exception&) {
        // A value the binding library could not convert: the record is lost.
    }
}

} // namespace py_core
