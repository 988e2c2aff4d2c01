#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/dispatch/forwarding_reader.hpp"

namespace storage {

// Wraps a reader and answers `meta` and `get` from the process-wide caches
// (when they exist); every other operation goes to the wrapped reader. A hit
// is decided by key alone: nothing a writer does invalidates an entry.
class cached_reader final : public forwarding_reader {
public:
    explicit cached_reader(std::shared_ptr<reader> wrapped);

    // Through the metadata cache; the absence of an object is cached too.
    async::promise<std::optional<resource_meta>> meta(const std::string& path) override;
    // Through the byte cache; each range has its own entry.
    async::promise<base::read_buffer> get(const std::string& path, byte_range range, fetch_options options) override;
};

// With a non-zero size, replaces both caches by empty ones (the byte cache
// limited to `size` bytes, the metadata cache to 1,000,000 entries); with 0
// removes them. Buffers that callers hold are unaffected.
void create_global_cache(std::int64_t size);
// Empties both caches; the limits stay.
void clear_global_caches();
// Whether the byte cache exists (readers are then worth wrapping).
bool global_cache_enabled();

namespace impl {
// Policies of the byte cache.
struct size_getter {
    std::int64_t operator()(const base::read_buffer& b) const noexcept { return static_cast<std::int64_t>(b.size()); }
};
// An entry is in use while anyone else shares its buffer's owner.
struct usage_checker {
    bool operator()(const base::read_buffer& b) const noexcept { return b.owner() && b.owner().use_count() > 1; }
};
} // namespace impl

} // namespace storage
