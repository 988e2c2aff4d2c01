#include "telemetry/telemetry.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/logger.hpp"
#include "base/random.hpp"
#include "base/trace_context.hpp"
#include "otlp/encode.hpp"
#include "otlp/metric_pipeline.hpp"
#include "otlp/redact.hpp"
#include "otlp/resource_attributes.hpp"
#include "otlp/sender.hpp"
#include "telemetry/log_bridge.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/otlp_meter.hpp"
#include "telemetry/pipelines.hpp"
#include "telemetry/trace_snapshot.hpp"

namespace telemetry {

namespace {

constexpr const char* scope_name = "morvenic";
constexpr const char* service_version = "4.7.4";

// The export settings: batches of at most 512 from queues of 2048 every
// 5 s; metrics every 5 s with a 500 ms export time-out.
constexpr otlp::batch_settings batch_settings{2048, std::chrono::milliseconds(5000), 512};
constexpr otlp::metric_settings metric_settings{std::chrono::milliseconds(5000)};
constexpr std::chrono::milliseconds metric_export_timeout{500};

struct pipelines {
    std::shared_ptr<impl::span_processor> spans;
    std::shared_ptr<otlp::metric_pipeline> metrics;
    std::shared_ptr<impl::log_processor> logs;
};

// The running pipelines, behind one lock that only start, stop and the
// lookups of the span pipeline take (never across an export).
struct telemetry_state {
    std::mutex mutex;
    pipelines running;
    // Made at the first successful start, kept for the life of the process.
    std::optional<otlp::resource> resource;
    std::atomic<bool> initialised{false};
};

telemetry_state& state()
{
    // Never destroyed: spans may end during static destruction.
    static auto* s = new telemetry_state;
    return *s;
}

std::string getenv_or_empty(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

otlp::resource make_resource(const options& o)
{
    otlp::resource r;
    otlp::set_attribute(r.attributes, "service.name", service_name_of(o));
    otlp::set_attribute(r.attributes, "service.version", service_version);
    otlp::set_attribute(r.attributes, "service.instance.id", base::random_string(32, "0123456789abcdef"));
    if (!o.binding_name.empty()) {
        otlp::set_attribute(r.attributes, "service.binding", o.binding_name);
    }
    otlp::add_resource_attributes(r.attributes, getenv_or_empty("OTEL_RESOURCE_ATTRIBUTES"));
    otlp::redact_attributes(r.attributes);
    return r;
}

pipelines make_pipelines(const std::string& endpoint, const std::string& api_key, const otlp::resource& r)
{
    const auto headers = otlp::exporter_headers(api_key);
    pipelines p;
    otlp::sender traces({endpoint + "v1/traces", headers});
    p.spans = std::make_shared<impl::span_processor>(batch_settings, [traces, r](std::vector<otlp::span_record>& b) {
        return traces.post(otlp::encode_spans(r, scope_name, b));
    });
    otlp::sender metrics({endpoint + "v1/metrics", headers, metric_export_timeout});
    p.metrics = std::make_shared<otlp::metric_pipeline>(metric_settings, r, scope_name,
                                                        [metrics](const std::string& d) { return metrics.post(d); });
    otlp::sender logs({endpoint + "v1/logs", headers});
    p.logs = std::make_shared<impl::log_processor>(batch_settings, [logs, r](std::vector<impl::pending_log>& b) {
        std::vector<otlp::log_record> records;
        records.reserve(b.size());
        for (auto& pending : b) {
            if (pending.message) {
                pending.record.body = otlp::redact_text(pending.message->text());
            }
            records.push_back(std::move(pending.record));
        }
        return logs.post(otlp::encode_logs(r, records));
    });
    return p;
}

} // namespace

std::string service_name_of(const options& o)
{
    return o.service_name.empty() ? std::string("morvenic") : o.service_name;
}

void init(const options& o)
{
    auto& s = state();
    if (s.initialised.load(std::memory_order_acquire)) {
        return;
    }
    auto& settings = endpoint_provider::instance();
    auto endpoint = settings.endpoint();
    const auto api_key = settings.api_key();
    if (endpoint.empty()) {
        endpoint = getenv_or_empty("OTEL_EXPORTER_OTLP_ENDPOINT");
        if (!endpoint.empty() && endpoint.back() != '/') {
            endpoint.push_back('/');
        }
    }
    const auto traces_url = endpoint + "v1/traces";
    if (traces_url.rfind("http", 0) != 0) {
        return;
    }
    // Without a lock: the check may take seconds.
    if (!otlp::collector_answers(traces_url, api_key)) {
        return;
    }
    // Installed under the lock so that a shutdown on another thread sees
    // all of it or none of it.
    std::lock_guard lock(s.mutex);
    // Another thread may have started telemetry during the check.
    if (s.initialised.load(std::memory_order_acquire)) {
        return;
    }
    if (!s.resource) {
        s.resource = make_resource(o);
        // What is still queued when the process exits goes out then, as at a
        // shutdown. Registered after the check, so the HTTP transport's own
        // process-wide state outlives the handler.
        std::atexit([] { shutdown(); });
    }
    try {
        s.running = make_pipelines(endpoint, api_key, *s.resource);
    } catch (...) {
        // No thread or memory for the pipelines: telemetry stays off, and
        // the next start tries again.
        return;
    }
    set_meter(std::make_shared<impl::otlp_meter>(s.running.metrics));
    base::logger_registry::add(std::make_shared<logger_adapter_telemetry>(s.running.logs));
    base::install_trace_context_provider([] { return impl::capture_current_context(); }, impl::no_span_context());
    s.initialised.store(true, std::memory_order_release);
}

void shutdown()
{
    auto& s = state();
    pipelines stopping;
    {
        std::lock_guard lock(s.mutex);
        if (!s.initialised.load(std::memory_order_acquire)) {
            return;
        }
        s.initialised.store(false, std::memory_order_release);
        // Nothing new is captured, logged or counted into the pipelines from
        // here; what already holds one still pushes, and a stopped pipeline
        // drops that.
        base::remove_trace_context_provider();
        base::logger_registry::remove("telemetry");
        set_meter(nullptr);
        stopping = std::exchange(s.running, {});
    }
    // Outside the lock: each shutdown exports what its pipeline still holds
    // (waiting as long as the export takes) and stops its thread.
    stopping.spans->shutdown();
    stopping.metrics->shutdown();
    stopping.logs->shutdown();
}

bool is_running() noexcept
{
    return state().initialised.load(std::memory_order_acquire);
}

namespace impl {

std::shared_ptr<span_processor> current_span_processor()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.running.spans;
}

} // namespace impl

endpoint_provider& endpoint_provider::instance()
{
    static endpoint_provider settings;
    return settings;
}

std::string endpoint_provider::endpoint() const
{
    std::lock_guard lock(mutex_);
    return endpoint_;
}

void endpoint_provider::set_endpoint(std::string value)
{
    if (!value.empty() && value.back() != '/') {
        value.push_back('/');
    }
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(value);
}

std::string endpoint_provider::api_key() const
{
    std::lock_guard lock(mutex_);
    return api_key_;
}

void endpoint_provider::set_api_key(std::string value)
{
    std::lock_guard lock(mutex_);
    api_key_ = std::move(value);
}

} // namespace telemetry
