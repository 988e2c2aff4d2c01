#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The classes `Client` (the platform endpoint) and `TelemetryClient` (the
// telemetry endpoint and key), and the module attributes `client` and
// `telemetry_client` over the one process-wide instance of each. The Python
// objects refer to the instances without owning them.
void define_client(pybind11::module_& module);

} // namespace morvenic_api_py
