#include "morvenic_api_py/module/client_binding.hpp"

#include <memory>
#include <string>
#include <utility>

#include "backend/backend.hpp"
#include "py_core/lock_retake.hpp"
#include "telemetry/telemetry.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// The instances live for the process; Python only refers to them.
template <typename T>
std::shared_ptr<T> unowned(T& instance)
{
    return std::shared_ptr<T>(&instance, [](T*) {});
}

// The new setting is stored before this runs; exporters read it when they
// start again. The flush of the shutdown and the start-up check are HTTP
// requests: other Python threads run meanwhile.
void restart_telemetry()
{
    const py_core::lock_released released;
    telemetry::shutdown();
    telemetry::init(telemetry::options{});
}

} // namespace

void define_client(py::module_& module)
{
    using backend::backend;
    using telemetry::endpoint_provider;

    py::class_<backend, std::shared_ptr<backend>>(module, "Client")
        .def_property("endpoint", &backend::endpoint,
                      [](backend& b, std::string endpoint) { b.set_endpoint(std::move(endpoint)); });

    py::class_<endpoint_provider, std::shared_ptr<endpoint_provider>>(module, "TelemetryClient")
        .def_property("endpoint", &endpoint_provider::endpoint,
                      [](endpoint_provider& p, std::string endpoint) {
                          p.set_endpoint(std::move(endpoint));
                          restart_telemetry();
                      })
        .def_property("api_key", &endpoint_provider::api_key, [](endpoint_provider& p, std::string key) {
            p.set_api_key(std::move(key));
            restart_telemetry();
        });

    module.attr("client") = py::cast(unowned(::backend::endpoint_holder()));
    module.attr("telemetry_client") = py::cast(unowned(endpoint_provider::instance()));
}

} // namespace morvenic_api_py
