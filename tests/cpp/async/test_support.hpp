#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"

namespace async_test {

// Every wait in these tests is bounded: a fault shows up as a failed
// assertion, not as a hung test.
inline constexpr auto bounded = std::chrono::seconds(20);

// A one-shot gate: threads wait until it is opened.
class gate {
public:
    // Notifies under the lock: a waiter may destroy the gate once it wakes.
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the gate stayed closed for the whole bound.
    bool wait()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bounded, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds the queue's one worker on a task until `release` opens; false when
// the task did not start within the bound. The task owns its start gate, so
// a late start finds it alive.
template <typename Queue>
[[nodiscard]] bool hold_worker(Queue& q, gate& release)
{
    auto started = std::make_shared<gate>();
    q.submit([started, &release] {
        started->open();
        release.wait();
    });
    return started->wait();
}

// Counts arrivals; waiters block until the expected number arrived.
class counter {
public:
    void arrive()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for_count(int n)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bounded, [&] { return count_ >= n; });
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// A thread-safe list of things that happened, in order.
template <typename T>
class journal {
public:
    void add(T value)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(value));
    }
    std::vector<T> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<T> entries_;
};

inline std::string current_thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Publishes a fresh main queue for the life of the object.
class scoped_main_queue {
public:
    scoped_main_queue() : queue_(async::main_queue()) { async::set_current_main_queue(queue_); }
    ~scoped_main_queue() { async::set_current_main_queue(async::queue{}); }
    const async::queue& get() const { return queue_; }
    // Returns once everything posted to the main queue before it has run.
    bool drain() const
    {
        gate done;
        queue_.submit([&] { done.open(); }, 2147483647);
        return done.wait();
    }

private:
    async::queue queue_;
};

// Collects what is logged while it is installed.
class captured_log {
public:
    struct line {
        int level;
        std::string logger;
        std::string message;
    };

    captured_log() : sink_(std::make_shared<sink>()) { base::logger_registry::add(sink_); }
    ~captured_log() { base::logger_registry::remove(sink::sink_name); }

    std::vector<line> lines() { return sink_->entries.entries(); }
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            out.push_back(l.message);
        }
        return out;
    }

private:
    struct sink final : base::logger_adapter {
        static constexpr const char* sink_name = "async-test-capture";
        std::string name() const override { return sink_name; }
        void log(int level, const std::string& logger, const std::string& message) override
        {
            entries.add({level, logger, message});
        }
        journal<line> entries;
    };
    std::shared_ptr<sink> sink_;
};

} // namespace async_test
