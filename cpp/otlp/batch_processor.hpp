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
        : settings_(settings), exporter_(std::move(exporter)), worker_([this] { run(); })
    {
    }

    batch_processor(const batch_processor&) = delete;
    batch_processor& operator=(const batch_processor&) = delete;

    ~batch_processor() { shutdown(); }

    // Any thread. False when the record was dropped.
    bool push(Record record)
    {
        std::unique_lock lock(mutex_);
        if (stopping_ || queue_.size() >= settings_.max_queue) {
            ++stats_.dropped;
            return false;
        }
        queue_.push_back(std::move(record));
        const bool batch_ready = queue_.size() == settings_.max_batch;
        lock.unlock();
        if (batch_ready) {
            wake_.notify_one();
        }
        return true;
    }

    // Exports everything queued before the call and returns when that is
    // done (each export bounded by its transport's time-out). Any thread but
    // the worker's.
    void force_flush()
    {
        std::unique_lock lock(mutex_);
        if (stopped_) {
            return;
        }
        const auto ticket = ++flush_requested_;
        wake_.notify_one();
        done_.wait(lock, [&] { return flush_done_ >= ticket || stopped_; });
    }

    // Exports what is queued, then stops the worker; later records are
    // dropped. Idempotent. Any thread but the worker's.
    void shutdown()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        std::lock_guard join_lock(join_mutex_);
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    batch_stats stats() const
    {
        std::lock_guard lock(mutex_);
        return stats_;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        auto next_export = std::chrono::steady_clock::now() + settings_.interval;
        for (;;) {
            wake_.wait_until(lock, next_export, [&] {
                return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= settings_.max_batch;
            });
            const bool timed_out = std::chrono::steady_clock::now() >= next_export;
            const bool drain = stopping_ || flush_requested_ > flush_done_ || timed_out;
            const auto ticket = flush_requested_;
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
            if (ticket > flush_done_) {
                flush_done_ = ticket;
                done_.notify_all();
            }
            if (stopping_ && queue_.empty()) {
                stopped_ = true;
                done_.notify_all();
                return;
            }
        }
    }

    const batch_settings settings_;
    const export_function exporter_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Record> queue_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    batch_stats stats_;
    std::mutex join_mutex_;
    // Last: starts once every other member is ready.
    std::thread worker_;
};

} // namespace otlp
