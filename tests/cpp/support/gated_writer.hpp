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
#include "storage/writer.hpp"
#include "support/eventually.hpp"

namespace test_support {

class gated_writer : public storage::writer {
public:
    using path_filter = std::function<bool(const std::string&)>;

    gated_writer(std::shared_ptr<storage::writer> inner, path_filter gated)
        : inner_(std::move(inner))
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
            inner_->put(write.path, std::move(write.data))
                .then(
                    [handle = write.handle](async::result<storage::resource_meta>&& done) {
                        async::settle_with(handle, std::move(done));
                    },
                    async::continuation_target::any_thread());
        }
    }

    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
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
        return inner_->put(path, std::move(data));
    }
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        return inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return inner_->write_if_match(path, std::move(data), etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

private:
    struct held_put {
        std::string path;
        base::read_buffer data;
        async::handle_base<storage::resource_meta> handle;
    };

    std::shared_ptr<storage::writer> inner_;
    path_filter gated_;
    std::mutex mutex_;
    std::vector<held_put> held_;
};

} // namespace test_support
