/*
 * Binds a dataset version to Python: its fields are read and converted on access, and opening it
 * gives the dataset as a shared pointer. The two timestamps and the repr start from nanoseconds
 * since the epoch and keep whole seconds only. Opening comes in a blocking form, which waits with
 * the interpreter lock released, and a future form, which releases the lock just to start the open
 * and converts the result later.
 */
#include "morvenic_api_py/views/version_binding.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvenic_api_py/views/value_conversion.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using version_ptr = std::shared_ptr<morvenic_api::version>;
using opened_dataset = std::shared_ptr<morvenic_api::read_only_dataset>;

constexpr std::int64_t ns_per_second = 1'000'000'000;

// Integer division drops the fraction towards zero: 1'700'000'000'900'000'000 ns becomes
// 1'700'000'000 s, so Python sees a datetime without microseconds.
std::chrono::system_clock::time_point whole_seconds(std::int64_t ns)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(ns / ns_per_second));
}

// "%Y-%m-%d %H:%M:%S" in local time; empty within a second of the epoch.
std::string time_text(std::int64_t ns)
{
    const auto seconds = static_cast<std::time_t>(ns / ns_per_second);
    // Tests the truncated value, so 999'999'999 ns counts as zero while 1'000'000'000 ns is
    // formatted.
    if (seconds == 0) {
        return {};
    }
    std::tm local{};
    // The reentrant form fills our own buffer, so concurrent calls do not share a result; null
    // means the year does not fit in std::tm.
    if (localtime_r(&seconds, &local) == nullptr) {
        throw std::runtime_error("time_t value out of range");
    }
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

// Takes the Python object rather than the version because the address printed is that of the
// Python object; the reference obtained from it is valid only while that object lives.
std::string version_repr(const py::handle self)
{
    const auto& version = self.cast<const morvenic_api::version&>();
    const auto message = version.message();
    return fmt::format("Version(id='{}', timestamp='{}', message='{}') at {:#x}", version.id(),
                       time_text(version.timestamp()), message ? *message : "(no message)",
                       reinterpret_cast<std::uintptr_t>(self.ptr()));
}

std::vector<std::string> operation_texts(const morvenic_api::version& version)
{
    std::vector<std::string> texts;
    const auto& operations = version.commit()->operations;
    texts.reserve(operations.size());
    for (const auto& operation : operations) {
        texts.push_back(operation->describe());
    }
    return texts;
}

opened_dataset open_version(const version_ptr& version)
{
    // Interpreter lock rule: released while the open starts and while it
    // runs (its steps may need the main queue, whose thread may need the
    // lock); the opened dataset is handed to Python once the lock is back.
    // Opening a remote version can take long, so the wait answers Ctrl-C.
    opened_dataset dataset;
    // Start and wait share one release, so the lock is not taken back between them; an exception
    // from either leaves through this call.
    dataset = py_core::with_lock_released([&] {
        auto opening = version->open();
        return py_core::interruptible_wait(opening);
    });
    return dataset;
}

std::shared_ptr<py_core::typed_future_wrapper> open_version_async(const version_ptr& version)
{
    // Only the start runs without the lock. The future is built with it held, and the lambda makes
    // the Python object once the dataset has arrived.
    auto opening = views::start_released([&] { return version->open(); });
    return py_core::make_future<opened_dataset>(
        std::move(opening), [](opened_dataset&& dataset) { return py::cast(std::move(dataset)); },
        py_core::exception_to_runtime_error);
}

} // namespace

void define_version(py::module_& module)
{
    // The shared_ptr holder lets Python objects and native code own a version together, and lets
    // the methods below take a version_ptr directly.
    py::class_<morvenic_api::version, version_ptr>(module, "Version")
        .def("__str__", [](const version_ptr& version) { return version->to_string(); })
        .def("__repr__", [](py::object self) { return version_repr(self); })
        .def_property_readonly("id", [](const version_ptr& version) { return version->id(); })
        .def_property_readonly("timestamp",
                               [](const version_ptr& version) { return whole_seconds(version->timestamp()); })
        .def_property_readonly("client_timestamp",
                               [](const version_ptr& version) { return whole_seconds(version->client_timestamp()); })
        .def_property_readonly("message", [](const version_ptr& version) { return version->message(); })
        .def_property_readonly("operations", [](const version_ptr& version) { return operation_texts(*version); })
        .def("open", &open_version)
        .def("open_async", &open_version_async);
}

} // namespace morvenic_api_py
