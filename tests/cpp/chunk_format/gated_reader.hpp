#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/reader.hpp"

namespace chunk_test {

// A plain pending read that remembers priority changes.
class recording_read : public async::handle_base<base::read_buffer> {
public:
    recording_read(std::shared_ptr<data_type> data, std::shared_ptr<std::atomic<std::int32_t>> raised) noexcept
        : async::handle_base<base::read_buffer>(std::move(data))
        , raised_(std::move(raised))
    {
    }
    void set_priority(std::int32_t priority) const { raised_->store(priority); }

private:
    std::shared_ptr<std::atomic<std::int32_t>> raised_;
};

// A reader over one object whose reads complete only when the test says so;
// it records every read with its range and priority.
class gated_reader final : public storage::reader {
public:
    struct read {
        storage::byte_range range;
        std::int32_t priority = 0;
        async::handle_base<base::read_buffer> producer;
        // The latest priority the read was given after it was issued.
        std::shared_ptr<std::atomic<std::int32_t>> raised;
    };

    explicit gated_reader(base::read_buffer object) : object_(std::move(object)) {}

    async::promise<base::read_buffer> get(const std::string&, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        auto data = std::make_shared<async::handle_base<base::read_buffer>::data_type>();
        auto raised = std::make_shared<std::atomic<std::int32_t>>(-1);
        async::promise<base::read_buffer> consumer(
            std::make_unique<async::impl::concrete_holder_<base::read_buffer, recording_read>>(data, raised));
        std::lock_guard guard(mutex_);
        reads_.push_back({range, options.priority, async::handle_base<base::read_buffer>(data), raised});
        return consumer;
    }

    std::size_t read_count()
    {
        std::lock_guard guard(mutex_);
        return reads_.size();
    }
    read nth(std::size_t i)
    {
        std::lock_guard guard(mutex_);
        return reads_.at(i);
    }
    // Completes read i with its bytes (cut to the object's end).
    void serve(std::size_t i)
    {
        const read r = nth(i);
        const auto begin = std::min<std::size_t>(std::size_t(r.range.first), object_.size());
        const auto end = std::min<std::size_t>(std::size_t(r.range.second), object_.size());
        r.producer.set_value(object_.subspan(begin, end));
    }
    void fail(std::size_t i, const std::string& message)
    {
        nth(i).producer.set_exception(std::make_exception_ptr(std::runtime_error(message)));
    }
    // Fails every read made since those served or failed so far.
    void fail_all(const std::string& message)
    {
        for (std::size_t i = served_; i < read_count(); i = ++served_) {
            fail(i, message);
        }
    }
    // Serves the oldest read not yet served or failed, and only that one:
    // a read it leads to stays pending, however soon it is made.
    void serve_next() { serve(served_++); }
    // Serves every read made so far and any that those lead to.
    void serve_all()
    {
        for (std::size_t i = served_; i < read_count(); i = ++served_) {
            serve(i);
        }
    }

    async::promise<std::int64_t> length(const std::string&) override { return unsupported<std::int64_t>(); }
    async::promise<storage::dir_list> list_dirs(const std::string&) override
    {
        return unsupported<storage::dir_list>();
    }
    async::promise<void> download_into(const std::string&, std::span<std::uint8_t>, storage::byte_range,
                                       storage::fetch_options) const override
    {
        return unsupported<void>();
    }
    async::promise<storage::download_result> get_with_etag(const std::string&, storage::byte_range,
                                                           storage::fetch_options) override
    {
        return unsupported<storage::download_result>();
    }
    std::shared_ptr<storage::reader> subpath(const std::string&) override { return nullptr; }
    async::promise<std::string> sign_url(const std::string&) override { return unsupported<std::string>(); }
    std::shared_ptr<storage::writer> get_writer() override { return nullptr; }
    storage::settings_map options() const override { return {}; }
    std::string url() const override { return "gated://"; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    template <typename T>
    static async::promise<T> unsupported()
    {
        return async::make_error_promise<T>(std::make_exception_ptr(std::logic_error("not used by chunks")));
    }

    base::read_buffer object_;
    std::mutex mutex_;
    std::vector<read> reads_;
    std::size_t served_ = 0;
};

} // namespace chunk_test
