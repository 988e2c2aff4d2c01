/*
 * Puts a layer between the code under test and a real storage backend, so that a test can count
 * calls, see their paths, make some fail or replace them. The writer wraps its inner writer's
 * reader once and hands out that one wrapper, so records and injected failures are shared by
 * everyone who asks it for a reader. A call is noted first, then checked for a failure or hook,
 * and only then forwarded. A mutex guards the reader's paths and failure settings and the counters
 * are atomic, but the hooks have no lock: set them before other threads use the writer.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog_test {

// A reader that passes every call to another one, reports its own URL and
// records the paths it was asked to list.
class forwarding_reader final : public storage::reader {
public:
    // The URL is passed in rather than asked of the inner reader, so the wrapper can report a
    // different one; it is fixed from here on.
    forwarding_reader(std::shared_ptr<storage::reader> inner, std::string url)
        : inner_(std::move(inner))
        , url_(std::move(url))
    {
    }

    // Returns a copy made under the lock, so a test can inspect it while other threads go on
    // listing. Paths stay in call order, with repeats and with listings that were made to fail.
    std::vector<std::string> listed_paths() const
    {
        std::lock_guard lock(mutex_);
        return listed_;
    }

    // The paths of the objects read through `get`.
    std::vector<std::string> read_paths() const
    {
        std::lock_guard lock(mutex_);
        return read_;
    }

    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return url_; }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }
    async::promise<std::int64_t> length(const std::string& path) override { return inner_->length(path); }
    async::promise<storage::meta_list> list(const std::string& path) override
    {
        // The predicate is copied under the lock but called after it is released. It may therefore
        // block, or call back into this reader, without deadlocking on the mutex, which is not
        // recursive. A listing that has already taken its copy still uses it if the predicate is
        // cleared meanwhile.
        std::function<bool()> fail;
        {
            std::lock_guard lock(mutex_);
            listed_.push_back(path);
            fail = fail_list_if_;
        }
        if (fail && fail()) {
            return async::make_error_promise<storage::meta_list>(
                std::make_exception_ptr(storage::storage_provider_error("injected listing failure")));
        }
        return inner_->list(path);
    }
    async::promise<storage::dir_list> list_dirs(const std::string& path) override { return inner_->list_dirs(path); }
    async::promise<std::optional<storage::resource_meta>> meta(const std::string& path) override
    {
        ++meta_calls;
        return inner_->meta(path);
    }
    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        {
            // The path is recorded before the failure check, so reads that are made to fail appear
            // in `read_paths` too. The lock is dropped at the end of this block because
            // `take_read_failure` locks the same mutex.
            std::lock_guard lock(mutex_);
            read_.push_back(path);
        }
        if (auto error = take_read_failure()) {
            return async::make_error_promise<base::read_buffer>(std::move(error));
        }
        return inner_->get(path, range, options);
    }
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination,
                                       storage::byte_range range, storage::fetch_options options) const override
    {
        // Goes straight to the inner reader: these downloads are not recorded and do not use up a
        // failure set by `fail_next_reads`.
        return inner_->download_into(path, destination, range, options);
    }
    async::promise<storage::download_result> get_with_etag(const std::string& path, storage::byte_range range,
                                                           storage::fetch_options options) override
    {
        // Only the number of these reads is kept; their paths do not enter `read_paths`. The count
        // includes reads that then fail by injection.
        ++etag_reads;
        if (auto error = take_read_failure()) {
            return async::make_error_promise<storage::download_result>(std::move(error));
        }
        return inner_->get_with_etag(path, range, options);
    }
    async::promise<bool> exists(const std::string& path) override
    {
        ++exists_calls;
        if (fail_exists.load()) {
            return async::make_error_promise<bool>(
                std::make_exception_ptr(storage::storage_provider_error("injected look-up failure")));
        }
        return inner_->exists(path);
    }
    // The result comes from the inner reader unwrapped, so calls made through it bypass the
    // records, counters and injected failures here.
    std::shared_ptr<storage::reader> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<std::string> sign_url(const std::string& path) override { return inner_->sign_url(path); }
    // This is the inner reader's writer, not the `forwarding_writer` that may own this reader, so
    // its hooks do not apply to it.
    std::shared_ptr<storage::writer> get_writer() override { return inner_->get_writer(); }

    std::atomic<int> meta_calls{0};
    // Calls of `exists`; while `fail_exists` is set they fail.
    std::atomic<int> exists_calls{0};
    // Stays in force until a test clears it, unlike read failures, which run out after a set
    // count.
    std::atomic<bool> fail_exists{false};
    // Calls of `get_with_etag`.
    std::atomic<int> etag_reads{0};

    // The next `count` object reads (`get`, `get_with_etag`) fail with
    // `error` instead of reaching the inner reader.
    void fail_next_reads(int count, std::exception_ptr error)
    {
        std::lock_guard lock(mutex_);
        // Replaces whatever was left of an earlier count instead of adding to it; zero turns the
        // failures off.
        failing_reads_ = count;
        read_failure_ = std::move(error);
    }

    // Each listing fails when `fail` (called on the listing thread) says
    // so; none fails once it is cleared.
    void fail_lists_if(std::function<bool()> fail)
    {
        std::lock_guard lock(mutex_);
        fail_list_if_ = std::move(fail);
    }

private:
    // Uses up one pending failure and returns its error, or null when the read should go ahead.
    // With a count of 2, two calls return the error, leaving 0, and the third returns null.
    // Checking and decrementing under one lock keeps concurrent reads from taking more failures
    // than were set. A null error would use up the count while letting the read through.
    std::exception_ptr take_read_failure()
    {
        std::lock_guard lock(mutex_);
        if (failing_reads_ <= 0) {
            return nullptr;
        }
        --failing_reads_;
        return read_failure_;
    }

    std::shared_ptr<storage::reader> inner_;
    std::string url_;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> listed_;
    std::vector<std::string> read_;
    int failing_reads_ = 0;
    std::exception_ptr read_failure_;
    std::function<bool()> fail_list_if_;
};

// A writer that passes every call to another one; the hooks, when set, run
// instead of the conditional writes and may call `inner()` themselves.
class forwarding_writer final : public storage::writer {
public:
    using exclusive_hook = std::function<async::promise<storage::resource_meta>(const std::string&, base::read_buffer)>;
    using if_match_hook = std::function<async::promise<storage::resource_meta>(const std::string&, base::read_buffer,
                                                                               const std::string&)>;
    using remove_if_match_hook = std::function<async::promise<bool>(const std::string&, const std::string&)>;
    using remove_hook = std::function<async::promise<bool>(const std::string&)>;

    // `inner_` is declared before `reader_` and so is initialised first. The reader must be built
    // from the member, since the parameter has already been moved from.
    explicit forwarding_writer(std::shared_ptr<storage::writer> inner)
        : inner_(std::move(inner))
        , reader_(std::make_shared<forwarding_reader>(inner_->get_reader(), inner_->url()))
    {
    }

    // Calls made through this skip the hooks and counters, which lets a hook do the real write
    // without calling itself again.
    storage::writer& inner() { return *inner_; }
    const std::shared_ptr<forwarding_reader>& reader() const { return reader_; }

    // Runs instead of `put` when set.
    exclusive_hook on_put;
    exclusive_hook on_write_exclusive;
    if_match_hook on_write_if_match;
    remove_if_match_hook on_remove_if_match;
    remove_hook on_remove;
    // Counted before the hook is consulted, so removals handled by a hook are included;
    // `remove_prefix` is not counted.
    std::atomic<int> remove_calls{0};
    std::atomic<int> remove_if_match_calls{0};

    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }
    std::shared_ptr<storage::reader> get_reader() override { return reader_; }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        // Only the chosen branch is evaluated, so `data` is moved once.
        return on_put ? on_put(path, std::move(data)) : inner_->put(path, std::move(data));
    }
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override
    {
        ++remove_calls;
        return on_remove ? on_remove(path) : inner_->remove(path);
    }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        return on_write_exclusive ? on_write_exclusive(path, std::move(data))
                                  : inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return on_write_if_match ? on_write_if_match(path, std::move(data), etag)
                                 : inner_->write_if_match(path, std::move(data), etag);
    }
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override
    {
        ++remove_if_match_calls;
        return on_remove_if_match ? on_remove_if_match(path, etag) : inner_->remove_if_match(path, etag);
    }

private:
    std::shared_ptr<storage::writer> inner_;
    std::shared_ptr<forwarding_reader> reader_;
};

} // namespace morvlog_test
