#include "py_core/logger_adapter_python.hpp"

#include <pybind11/pybind11.h>

#include "async/queue.hpp"
#include "py_core/python_gate.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

void log_in_python(int level, const std::string& logger_name, const std::string& message)
{
    python_call call;
    if (!call) {
        return;
    }
    try {
        py::module_::import("logging").attr("getLogger")(logger_name).attr("log")(impl::python_log_level(level),
                                                                                 message);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("forwarding a morvenic log record");
    }
}

} // namespace

namespace impl {

int python_log_level(int level) noexcept
{
    switch (level) {
    case base::log_level::debug:
        return 10;
    case base::log_level::info:
        return 20;
    case base::log_level::warning:
        return 30;
    default:
        return 40;
    }
}

} // namespace impl

std::string logger_adapter_python::name() const
{
    return "python";
}

void logger_adapter_python::log(int level, const std::string& logger_name, const std::string& message)
{
    if (!python_available()) {
        return;
    }
    async::run_on_main([level, logger_name, message] { log_in_python(level, logger_name, message); });
}

} // namespace py_core
