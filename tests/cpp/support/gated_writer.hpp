#pragma once

// A storage writer for tests that refuses, or holds until released, the
// writes of the paths a filter selects, and passes everything else on.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/writer.hpp"
#include "support/eventually.hpp"
#include "support/forwarding_writer.hpp"

namespace test_support {

class gated_writer : public forwarding_writer {
public:
    using path_filter = std::function<bool(const std::string&)>;

    gated_writer(std::shared_ptr<storage::writer> inner, path_filter gated)
        : forwarding_writer(std::move(inner))
        , gated_(std::move(gated))
    {
    }

    std::atomic<bool> refuse{false};
    std::atomic<bool> hold{false};
    // Writes refused so far.
    std::atomic<int> refused{0};

    // Waits (boundedly) until `count` writes were refused.
    bool wait_for_refusals(int count)
    {
        return eventually([&] { return refused >= count; });
    }
    // The writes held so far.
    std::size_t held_count()
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Waits (boundedly) until `count` writes are held.
    bool wait_for_held(std::size_t count)
    {
        return eventually([&] { return held_count() >= count; });
    }
    // Stops holding and starts the held writes, in the order they came.
    void release_held()
    {
        hold = false;
        std::vector<held_put> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        for (auto& write : taken) {
            inner()
                ->put(write.path, std::move(write.data))
                .then(
                    [handle = write.handle](async::result<storage::resource_meta>&& done) {
                        async::settle_with(handle, std::move(done));
                    },
                    async::continuation_target::any_thread());
        }
    }

    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        if (gated_(path)) {
            if (refuse) {
                ++refused;
                return async::make_error_promise<storage::resource_meta>(
                    std::make_exception_ptr(std::runtime_error("write refused by the test")));
            }
            if (hold) {
                auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
                std::lock_guard lock(mutex_);
                held_.push_back({path, std::move(data), std::move(handle)});
                return std::move(result);
            }
        }
        return inner()->put(path, std::move(data));
    }

private:
    struct held_put {
        std::string path;
        base::read_buffer data;
        async::handle_base<storage::resource_meta> handle;
    };

    path_filter gated_;
    std::mutex mutex_;
    std::vector<held_put> held_;
};

} // namespace test_support
