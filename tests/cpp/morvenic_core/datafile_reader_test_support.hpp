#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/reader.hpp"
#include "storage/writer.hpp"

namespace datafile_test {

// Forwards to another reader and records every byte read (`get` and
// `download_into`) with its range. With `fail_reads` set, `get` fails
// instead of reading.
class recording_reader final : public storage::reader {
public:
    struct read {
        std::string path;
        storage::byte_range range;
        bool into = false;
    };

    explicit recording_reader(std::shared_ptr<storage::reader> inner) : inner_(std::move(inner)) {}

    std::atomic<bool> fail_reads{false};

    std::vector<read> reads()
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<storage::byte_range> ranges()
    {
        std::vector<storage::byte_range> out;
        for (const auto& r : reads()) {
            out.push_back(r.range);
        }
        return out;
    }
    void forget()
    {
        std::lock_guard lock(mutex_);
        reads_.clear();
    }

    async::promise<std::int64_t> length(const std::string& p) override { return inner_->length(p); }
    async::promise<storage::dir_list> list_dirs(const std::string& p) override { return inner_->list_dirs(p); }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        record({p, r, false});
        if (fail_reads) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(std::runtime_error("storage is down")));
        }
        return inner_->get(p, r, o);
    }
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        const_cast<recording_reader*>(this)->record({p, r, true});
        return inner_->download_into(p, d, r, o);
    }
    async::promise<storage::download_result> get_with_etag(const std::string& p, storage::byte_range r,
                                                           storage::fetch_options o) override
    {
        return inner_->get_with_etag(p, r, o);
    }
    std::shared_ptr<storage::reader> subpath(const std::string& p) override { return inner_->subpath(p); }
    async::promise<std::string> sign_url(const std::string& p) override { return inner_->sign_url(p); }
    std::shared_ptr<storage::writer> get_writer() override { return inner_->get_writer(); }
    storage::settings_map options() const override { return {}; }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    void record(read r)
    {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(r));
    }

    std::shared_ptr<storage::reader> inner_;
    std::mutex mutex_;
    std::vector<read> reads_;
};

} // namespace datafile_test
