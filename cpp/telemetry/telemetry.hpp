#pragma once

#include <mutex>
#include <string>

// Telemetry (traces, metrics and logs exported over OTLP) is not part of this
// build: the calls below exist so that the module start-up, the fork handlers
// and the settings objects can make them, but `init` never starts anything
// and nothing is ever sent. A build with an exporter fills them in.
namespace telemetry {

struct options {
    // Empty means "morvenic".
    std::string service_name;
    // Empty means no "service.binding" attribute.
    std::string binding_name;
};

// The service name an exporter reports for these options.
std::string service_name_of(const options& o);

// Would start the exporters; in this build does nothing, and telemetry stays
// off.
void init(const options& o);
// Stops the exporters when running; otherwise (always, here) does nothing.
void shutdown();
// Always false in this build.
bool is_running() noexcept;

// The process-wide telemetry settings: the exporter endpoint, then the API
// key. Safe to read and set from any thread.
class endpoint_provider {
public:
    endpoint_provider() = default;
    endpoint_provider(const endpoint_provider&) = delete;
    endpoint_provider& operator=(const endpoint_provider&) = delete;

    // Created on first use, destroyed at exit.
    static endpoint_provider& instance();

    std::string endpoint() const;
    // Stores the value with "/" appended when it is not empty and does not
    // end in "/".
    void set_endpoint(std::string value);

    std::string api_key() const;
    // Stored unchanged. Never logged.
    void set_api_key(std::string value);

private:
    mutable std::mutex mutex_;
    std::string endpoint_;
    std::string api_key_;
};

} // namespace telemetry
