#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/promise.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "support/eventually.hpp"

namespace former_fixtures {

using namespace std::chrono_literals;

// Records the priority of every read of a chunk; while closed it holds back
// the sample reads of chunks read sample by sample (ranged reads past the
// first byte), or with `everything` every read of a chunk.
class gated_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;
    // While set, the sample reads of chunks fail as a dropped connection.
    std::atomic<bool> failing{false};

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        std::unique_lock lock(mutex_);
        const bool chunk = path.find("/chunks/") != std::string::npos;
        if (chunk && failing && range.first > 0) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(storage::storage_network_connection("connection reset")));
        }
        if (chunk) {
            priorities_.push_back(options.priority);
        }
        if (!closed_ || !chunk || (range.first == 0 && !everything_)) {
            lock.unlock();
            return forwarding_reader::get(path, range, options);
        }
        auto [handle, result] = async::make_promise_handle<base::read_buffer>();
        held_.push_back({path, range, std::move(handle)});
        return std::move(result);
    }

    void close(bool everything = false)
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        everything_ = everything;
    }

    // Waits (boundedly) until `count` reads are held back.
    void wait_held(std::size_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (held_reads() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(held_reads(), count);
    }

    // Opens the gate and answers the reads held back.
    void open()
    {
        std::vector<held> reads;
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
            reads = std::move(held_);
            held_.clear();
        }
        for (auto& r : reads) {
            auto f = async::to_std_future(forwarding_reader::get(r.path, r.range, {}));
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
            r.handle.set_value(f.get());
        }
    }

    // The reads held back whose caller has cancelled them.
    std::size_t cancelled_reads() const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : held_) {
            n += r.handle.is_cancelled() ? 1 : 0;
        }
        return n;
    }

    std::size_t held_reads() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::vector<std::int32_t> priorities() const
    {
        std::lock_guard lock(mutex_);
        return priorities_;
    }

private:
    struct held {
        std::string path;
        storage::byte_range range;
        async::handle_base<base::read_buffer> handle;
    };
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool everything_ = false;
    std::vector<held> held_;
    std::vector<std::int32_t> priorities_;
};

} // namespace former_fixtures
