#pragma once

#include <any>
#include <memory>
#include <string>

#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace storage {

// Wraps any reader and answers `meta` and `get` of commit-log objects (paths
// passing the cache's filter) from the process-wide redis cache, filling it
// on a miss. Keys are the wrapped reader's url followed by the path (and
// "_range_<start>_<end>" for ranges, "_meta" for metadata). Errors of the
// wrapped reader and absent objects are never cached. While the cache is
// off every operation is forwarded.
class redis_cached_reader final : public forwarding_reader {
public:
    explicit redis_cached_reader(std::shared_ptr<reader> wrapped);

    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
};

// Wraps any writer: every write is forwarded and never touches the cache;
// the readers and sub-writers it hands out are wrapped in the configured
// caches.
class redis_cached_writer final : public writer {
public:
    explicit redis_cached_writer(std::shared_ptr<writer> wrapped);

    // The wrapped writer's reader, in the filesystem cache when that is on,
    // then in a `redis_cached_reader` when the redis cache is on.
    std::shared_ptr<reader> get_reader() override;
    async::promise<resource_meta> put(const std::string& path, base::read_buffer data) override;
    // Forwarded as pieces, so that a storage writing them where they lie
    // still does behind the cache.
    async::promise<resource_meta> put_pieces(const std::string& path, std::vector<base::read_buffer> pieces) override
    {
        return wrapped_->put_pieces(path, std::move(pieces));
    }
    // Wrapped again while the redis cache is on.
    std::shared_ptr<writer> subpath(const std::string& path) override;
    async::promise<bool> remove(const std::string& path) override;
    async::promise<bool> remove_prefix(const std::string& path) override;
    async::promise<resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override;
    async::promise<resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                 const std::string& etag) override;
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override;

    settings_map options() const override { return wrapped_->options(); }
    std::string url() const override { return wrapped_->url(); }
    async::promise<void> ensure_fresh_credentials() override;
    async::promise<void> sync_written_names() override { return wrapped_->sync_written_names(); }

    std::any prepare() override { return wrapped_->prepare(); }
    void parent(std::any state) override { wrapped_->parent(std::move(state)); }
    void child(std::any state) override { wrapped_->child(std::move(state)); }

    const std::shared_ptr<writer>& wrapped() const noexcept { return wrapped_; }

private:
    const std::shared_ptr<writer> wrapped_;
};

} // namespace storage
