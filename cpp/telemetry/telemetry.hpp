#pragma once

#include <mutex>
#include <string>

// Telemetry: the system's traces, metrics and logs exported over OTLP/HTTP
// (JSON) to a collector. Off unless a collector endpoint is configured (the
// endpoint provider's, else OTEL_EXPORTER_OTLP_ENDPOINT) and answers the
// start-up check; while off no span is made and nothing is sent (counters
// still count for their rate gauges).
namespace telemetry {

struct options {
    // Empty means "morvenic".
    std::string service_name;
    // Empty means no "service.binding" attribute.
    std::string binding_name;
};

// The service name an exporter reports for these options.
std::string service_name_of(const options& o);

// Starts telemetry when it is off and a collector is configured and answers;
// otherwise leaves it off without a message. Raises nothing. Resource
// attributes: "service.name", "service.version" ("4.7.4"), a random
// "service.instance.id", "service.binding" when given, then the items of
// OTEL_RESOURCE_ATTRIBUTES; they are built at the first successful start and
// kept for the life of the process. The start-up check is an HTTP request
// made on the calling thread, bounded by a few seconds; no lock is held
// while it runs. After the first successful start, a running telemetry is
// also shut down (and so flushed) when the process exits.
void init(const options& o);
// When running: stops capturing trace contexts, takes the log bridge out of
// the logging registry, then flushes what the three pipelines still hold to
// the collector and stops their threads. Otherwise does nothing. Returns
// once the flushes are done.
void shutdown();
// Whether telemetry is running. Any thread.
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
    // Stored unchanged. Sent as the exporters' "Authorization" header; never
    // logged or exported.
    void set_api_key(std::string value);

private:
    mutable std::mutex mutex_;
    std::string endpoint_;
    std::string api_key_;
};

} // namespace telemetry
