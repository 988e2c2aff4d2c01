/*
 * A reader for tests that passes calls on to another reader while recording the traffic of two of
 * them. Both counters go up before the call is forwarded, so calls that fail are counted too. The
 * counters are atomic and the list of ranges is guarded by a mutex, so calls may come from several
 * threads.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/reader.hpp"
#include "storage/writer.hpp"

namespace storage_test {

// Forwards to another reader under a url of its own, and counts the calls
// of `get` and `meta` with the ranges that `get` was asked for.
class counting_reader final : public storage::reader {
public:
    counting_reader(std::shared_ptr<storage::reader> inner, std::string url)
        : inner_(std::move(inner)), url_(std::move(url))
    {
    }

    std::atomic<int> gets{0};
    std::atomic<int> metas{0};

    // Returns a copy made under the lock, so the caller can walk it while reads go on. A call
    // raises `gets` before it stores its range, so during a read this list may be shorter than the
    // counter.
    std::vector<storage::byte_range> ranges()
    {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    async::promise<std::int64_t> length(const std::string& p) override { return inner_->length(p); }
    async::promise<storage::dir_list> list_dirs(const std::string& p) override { return inner_->list_dirs(p); }
    async::promise<std::optional<storage::resource_meta>> meta(const std::string& p) override
    {
        ++metas;
        return inner_->meta(p);
    }
    async::promise<base::read_buffer> get(const std::string& p, storage::byte_range r,
                                          storage::fetch_options o) override
    {
        ++gets;
        {
            // The inner block releases the lock before the call is forwarded, so reads do not wait
            // for each other here.
            std::lock_guard lock(mutex_);
            ranges_.push_back(r);
        }
        return inner_->get(p, r, o);
    }
    // Neither this nor get_with_etag is counted or has its range recorded; a test that counts
    // reads must go through `get`.
    async::promise<void> download_into(const std::string& p, std::span<std::uint8_t> d, storage::byte_range r,
                                       storage::fetch_options o) const override
    {
        return inner_->download_into(p, d, r, o);
    }
    async::promise<storage::download_result> get_with_etag(const std::string& p, storage::byte_range r,
                                                           storage::fetch_options o) override
    {
        return inner_->get_with_etag(p, r, o);
    }
    // The inner reader's own result is handed out unwrapped, so calls made through it are not
    // counted here.
    std::shared_ptr<storage::reader> subpath(const std::string& p) override { return inner_->subpath(p); }
    async::promise<std::string> sign_url(const std::string& p) override { return inner_->sign_url(p); }
    std::shared_ptr<storage::writer> get_writer() override { return inner_->get_writer(); }
    // The inner reader's settings are not passed on, and ensure_fresh_credentials likewise
    // completes without asking it.
    storage::settings_map options() const override { return {}; }
    std::string url() const override { return url_; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    std::shared_ptr<storage::reader> inner_;
    std::string url_;
    std::mutex mutex_;
    std::vector<storage::byte_range> ranges_;
};

} // namespace storage_test
