#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "otlp/records.hpp"
#include "otlp/worker_handshake.hpp"

// Metrics with a periodic reader: monotonic sums reported as deltas (what
// was added since the previous collection, per attribute set) and gauges
// observed through a callback at each collection. One worker thread collects
// and exports every interval, on a flush and at shutdown.
namespace otlp {

struct metric_settings {
    std::chrono::milliseconds interval{5000};
};

// A monotonic counter. `add` may be called from any thread.
class sum_stream {
public:
    // Most attribute sets kept per collection interval; the additions of any
    // further set are summed under the one set {"otel.metric.overflow":
    // "true"}, so a caller adding unbounded attribute values cannot grow the
    // stream without limit.
    static constexpr std::size_t max_attribute_sets = 2000;

    sum_stream(std::string name, std::string description, std::string unit, std::uint64_t start_unix_nano);

    void add(std::uint64_t value, const attribute_list& attributes);
    // No more additions are expected; what is pending is still reported once.
    void retire() noexcept { retired_.store(true, std::memory_order_release); }

    const std::string name;
    const std::string description;
    const std::string unit;

private:
    friend class metric_pipeline;

    struct taken {
        std::map<attribute_list, std::uint64_t> sums;
        std::uint64_t start_unix_nano = 0;
    };
    // The sums since the previous collection, and a new interval from `now`.
    taken take(std::uint64_t now_unix_nano);
    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

    std::mutex mutex_;
    std::map<attribute_list, std::uint64_t> pending_;
    std::uint64_t interval_start_;
    std::atomic<bool> retired_{false};
};

// A gauge whose value comes from `observe`, called on the reader's thread.
class gauge_stream {
public:
    gauge_stream(std::string name, std::string description, std::string unit, std::function<double()> observe);

    // The reader stops calling `observe` (a collection under way may still
    // call it once more: it keeps the function alive while it does).
    void retire() noexcept { retired_.store(true, std::memory_order_release); }

    const std::string name;
    const std::string description;
    const std::string unit;
    const std::function<double()> observe;

private:
    friend class metric_pipeline;
    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
    std::atomic<bool> retired_{false};
};

class metric_pipeline {
public:
    // `exporter` receives each non-empty metrics document on the worker
    // thread, never under a lock; it returns whether the collector took it.
    using export_function = std::function<bool(const std::string& document)>;

    metric_pipeline(metric_settings settings, resource r, std::string scope_name, export_function exporter);
    metric_pipeline(const metric_pipeline&) = delete;
    metric_pipeline& operator=(const metric_pipeline&) = delete;
    ~metric_pipeline();

    std::shared_ptr<sum_stream> make_sum(std::string name, std::string description, std::string unit);
    std::shared_ptr<gauge_stream> make_gauge(std::string name, std::string description, std::string unit,
                                             std::function<double()> observe);

    // Collects and exports now; returns when done. Any thread but the worker.
    void force_flush();
    // Collects and exports one last time and stops the worker. Idempotent.
    void shutdown();

    std::uint64_t failed_exports() const noexcept { return failed_.load(std::memory_order_relaxed); }

    // The metrics document of one collection; empty when there is no point.
    // Runs the gauges' callbacks. Called by the worker; public for tests.
    std::string collect();

private:
    void run();

    const metric_settings settings_;
    const resource resource_;
    const std::string scope_name_;
    const export_function exporter_;

    std::mutex streams_mutex_;
    std::vector<std::shared_ptr<sum_stream>> sums_;
    std::vector<std::shared_ptr<gauge_stream>> gauges_;

    worker_handshake control_;
    std::atomic<std::uint64_t> failed_{0};
    std::thread worker_;
};

} // namespace otlp
