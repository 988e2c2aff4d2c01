#include "otlp/metric_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "otlp/encode.hpp"
#include "otlp/ids.hpp"
#include "otlp/json_writer.hpp"
#include "otlp/redact.hpp"

namespace otlp {

sum_stream::sum_stream(std::string n, std::string d, std::string u, std::uint64_t start_unix_nano)
    : name(std::move(n))
    , description(std::move(d))
    , unit(std::move(u))
    , interval_start_(start_unix_nano)
{
}

void sum_stream::add(std::uint64_t value, const attribute_list& attributes)
{
    auto cleaned = attributes;
    redact_attributes(cleaned);
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(cleaned); it != pending_.end()) {
        it->second += value;
        return;
    }
    if (pending_.size() + 1 >= max_attribute_sets) {
        pending_[{{"otel.metric.overflow", "true"}}] += value;
        return;
    }
    pending_.emplace(std::move(cleaned), value);
}

sum_stream::taken sum_stream::take(std::uint64_t now_unix_nano)
{
    std::lock_guard lock(mutex_);
    taken t{std::exchange(pending_, {}), interval_start_};
    interval_start_ = now_unix_nano;
    return t;
}

gauge_stream::gauge_stream(std::string n, std::string d, std::string u, std::function<double()> o)
    : name(std::move(n))
    , description(std::move(d))
    , unit(std::move(u))
    , observe(std::move(o))
{
}

metric_pipeline::metric_pipeline(metric_settings settings, resource r, std::string scope_name, export_function exporter)
    : settings_(settings)
    , resource_(std::move(r))
    , scope_name_(std::move(scope_name))
    , exporter_(std::move(exporter))
    , worker_([this] { run(); })
{
}

metric_pipeline::~metric_pipeline()
{
    shutdown();
}

std::shared_ptr<sum_stream> metric_pipeline::make_sum(std::string name, std::string description, std::string unit)
{
    auto made = std::make_shared<sum_stream>(std::move(name), std::move(description), std::move(unit), now_unix_nano());
    std::lock_guard lock(streams_mutex_);
    sums_.push_back(made);
    return made;
}

std::shared_ptr<gauge_stream> metric_pipeline::make_gauge(std::string name, std::string description, std::string unit,
                                                          std::function<double()> observe)
{
    auto made =
        std::make_shared<gauge_stream>(std::move(name), std::move(description), std::move(unit), std::move(observe));
    std::lock_guard lock(streams_mutex_);
    gauges_.push_back(made);
    return made;
}

namespace {

void append_metric_head(std::string& out, const std::string& name, const std::string& description,
                        const std::string& unit)
{
    out += "{\"name\":";
    json::append_string(out, name);
    out += ",\"description\":";
    json::append_string(out, description);
    out += ",\"unit\":";
    json::append_string(out, unit);
}

} // namespace

std::string metric_pipeline::collect()
{
    std::vector<std::shared_ptr<sum_stream>> sums;
    std::vector<std::shared_ptr<gauge_stream>> gauges;
    {
        // Retired streams are read one last time below, then forgotten.
        std::lock_guard lock(streams_mutex_);
        sums = sums_;
        gauges = gauges_;
        std::erase_if(sums_, [](const auto& s) { return s->retired(); });
        std::erase_if(gauges_, [](const auto& g) { return g->retired(); });
    }
    const auto now = now_unix_nano();
    std::string metrics;
    const auto next = [&] {
        if (!metrics.empty()) {
            metrics.push_back(',');
        }
    };
    for (const auto& s : sums) {
        const auto t = s->take(now);
        if (t.sums.empty()) {
            continue;
        }
        next();
        append_metric_head(metrics, s->name, s->description, s->unit);
        metrics += ",\"sum\":{\"dataPoints\":[";
        bool first = true;
        for (const auto& [attributes, value] : t.sums) {
            if (!first) {
                metrics.push_back(',');
            }
            first = false;
            metrics += "{\"attributes\":";
            append_attributes(metrics, attributes);
            metrics += ",\"startTimeUnixNano\":";
            json::append_uint64_string(metrics, t.start_unix_nano);
            metrics += ",\"timeUnixNano\":";
            json::append_uint64_string(metrics, now);
            metrics += ",\"asInt\":";
            json::append_uint64_string(metrics, value);
            metrics.push_back('}');
        }
        // AGGREGATION_TEMPORALITY_DELTA.
        metrics += "],\"aggregationTemporality\":1,\"isMonotonic\":true}}";
    }
    for (const auto& g : gauges) {
        if (g->retired() || !g->observe) {
            continue;
        }
        double value = 0;
        try {
            value = g->observe();
        } catch (...) {
            continue;
        }
        // JSON has no text for NaN or the infinities.
        if (!std::isfinite(value)) {
            continue;
        }
        next();
        append_metric_head(metrics, g->name, g->description, g->unit);
        metrics += ",\"gauge\":{\"dataPoints\":[{\"attributes\":[],\"timeUnixNano\":";
        json::append_uint64_string(metrics, now);
        metrics += ",\"asDouble\":";
        json::append_double(metrics, value);
        metrics += "}]}}";
    }
    if (metrics.empty()) {
        return {};
    }
    std::string out = "{\"resourceMetrics\":[{\"resource\":";
    append_resource(out, resource_);
    out += ",\"scopeMetrics\":[{\"scope\":{\"name\":";
    json::append_string(out, scope_name_);
    out += "},\"metrics\":[";
    out += metrics;
    out += "]}]}]}";
    return out;
}

void metric_pipeline::force_flush()
{
    control_.force_flush();
}

void metric_pipeline::shutdown()
{
    control_.stop_and_join(worker_);
}

void metric_pipeline::run()
{
    std::unique_lock lock(control_.mutex);
    auto next_collection = std::chrono::steady_clock::now() + settings_.interval;
    for (;;) {
        control_.wake.wait_until(lock, next_collection,
                                 [&] { return control_.stopping() || control_.flush_pending(); });
        const auto ticket = control_.flush_ticket();
        const bool stopping = control_.stopping();
        lock.unlock();
        const auto document = collect();
        if (!document.empty()) {
            bool ok = false;
            try {
                ok = exporter_(document);
            } catch (...) {
                ok = false;
            }
            if (!ok) {
                failed_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        lock.lock();
        next_collection = std::chrono::steady_clock::now() + settings_.interval;
        control_.flush_done(ticket);
        if (stopping) {
            control_.mark_stopped();
            return;
        }
    }
}

} // namespace otlp
