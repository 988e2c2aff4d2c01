#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "otlp/worker_handshake.hpp"

// A bounded queue of records with one worker thread that exports them in
// batches: when a full batch is waiting, when the interval has passed since
// the last export, on a flush and at shutdown. Recording never waits for an
// export and never grows the queue beyond its bound: a record that finds the
// queue full, or the processor shut down, is dropped and counted.
namespace otlp {

struct batch_settings {
    std::size_t max_queue = 2048;
    std::chrono::milliseconds interval{5000};
    std::size_t max_batch = 512;
};

struct batch_stats {
    std::uint64_t dropped = 0;
    std::uint64_t exported = 0;
    std::uint64_t failed_exports = 0;
};

template <typename Record>
class batch_processor {
public:
    // Called on the worker thread, never under the processor's lock, with at
    // most `max_batch` records; returns whether the collector took them.
    using export_function = std::function<bool(std::vector<Record>& batch)>;

    batch_processor(batch_settings settings, export_function exporter)
        : settings_(settings)
        , exporter_(std::move(exporter))
        , worker_([this] { run(); })
    {
    }

    batch_processor(const batch_processor&) = delete;
    batch_processor& operator=(const batch_processor&) = delete;

    ~batch_processor() { shutdown(); }

    // Any thread. False when the record was dropped.
    bool push(Record record)
    {
        std::unique_lock lock(control_.mutex);
        if (control_.stopping() || queue_.size() >= settings_.max_queue) {
            ++stats_.dropped;
            return false;
        }
        queue_.push_back(std::move(record));
        const bool batch_ready = queue_.size() == settings_.max_batch;
        lock.unlock();
        if (batch_ready) {
            control_.wake.notify_one();
        }
        return true;
    }

    // Exports everything queued before the call and returns when that is
    // done (each export bounded by its transport's time-out). Any thread but
    // the worker's.
    void force_flush() { control_.force_flush(); }

    // Exports what is queued, then stops the worker; later records are
    // dropped. Idempotent. Any thread but the worker's.
    void shutdown() { control_.stop_and_join(worker_); }

    batch_stats stats() const
    {
        std::lock_guard lock(control_.mutex);
        return stats_;
    }

private:
    void run()
    {
        std::unique_lock lock(control_.mutex);
        auto next_export = std::chrono::steady_clock::now() + settings_.interval;
        for (;;) {
            control_.wake.wait_until(lock, next_export, [&] {
                return control_.stopping() || control_.flush_pending() || queue_.size() >= settings_.max_batch;
            });
            const bool timed_out = std::chrono::steady_clock::now() >= next_export;
            const bool drain = control_.stopping() || control_.flush_pending() || timed_out;
            const auto ticket = control_.flush_ticket();
            // A full batch goes out at once; the rest waits for the interval
            // unless a flush or the shutdown asks for everything.
            while (!queue_.empty() && (drain || queue_.size() >= settings_.max_batch)) {
                const auto n = std::min(queue_.size(), settings_.max_batch);
                std::vector<Record> batch;
                batch.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                lock.unlock();
                bool ok = false;
                try {
                    ok = exporter_(batch);
                } catch (...) {
                    ok = false;
                }
                lock.lock();
                if (ok) {
                    stats_.exported += n;
                } else {
                    ++stats_.failed_exports;
                    stats_.dropped += n;
                }
            }
            if (timed_out) {
                next_export = std::chrono::steady_clock::now() + settings_.interval;
            }
            control_.flush_done(ticket);
            if (control_.stopping() && queue_.empty()) {
                control_.mark_stopped();
                return;
            }
        }
    }

    const batch_settings settings_;
    const export_function exporter_;
    mutable worker_handshake control_;
    std::deque<Record> queue_;
    batch_stats stats_;
    // Last: starts once every other member is ready.
    std::thread worker_;
};

} // namespace otlp
