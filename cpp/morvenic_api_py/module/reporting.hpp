#pragma once

#include <string>

namespace morvenic_api_py {

// Error reporting. No reporting backend is built into this module and none
// is configured by default, so reports stay off.
void initialize_error_reporting_once();

// The platform endpoint holder gets its default endpoint (a setting) and a
// client once per process; after a fork only the client is made again.
// Nothing is sent until an operation needs the platform.
void install_default_platform_endpoint();
// Drops the platform client before a fork; the endpoint stays.
void release_platform_client();

// Telemetry: what the module starts and stops around forks. It exports only
// when a collector endpoint is configured and answers (telemetry::init).
struct telemetry_options {
    std::string service_name; // empty: "morvenic"
    std::string binding_name; // empty: no binding attribute
};
void start_telemetry(const telemetry_options& options);
void shutdown_telemetry();

} // namespace morvenic_api_py
