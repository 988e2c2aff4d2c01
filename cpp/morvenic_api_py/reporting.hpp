#pragma once

#include <string>

namespace morvenic_api_py {

// Error reporting. No reporting backend is built into this module and none
// is configured by default, so reports stay off.
void initialize_error_reporting_once();

// Telemetry: what the module starts and stops around forks. No exporter is
// built into this module, so starting it has no effect.
struct telemetry_options {
    std::string service_name; // empty: "morvenic"
    std::string binding_name; // empty: no binding attribute
};
void start_telemetry(const telemetry_options& options);
void shutdown_telemetry();

} // namespace morvenic_api_py
