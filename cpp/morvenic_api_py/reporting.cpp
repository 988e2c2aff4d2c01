/*
 * Reporting and telemetry hooks with empty bodies: calling them does nothing.
 */
#include "morvenic_api_py/reporting.hpp"

namespace morvenic_api_py {

void initialize_error_reporting_once() {}

void start_telemetry(const telemetry_options&) {}

void shutdown_telemetry() {}

} // namespace morvenic_api_py
