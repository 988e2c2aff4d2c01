#include "storage/cache/cached_reader.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/fork_safe_mutex.hpp"
#include "base/map_file.hpp"
#include "icm/lru_cache.hpp"
#include "storage/dispatch/impl/chain.hpp"

namespace storage {

namespace {

constexpr std::int64_t meta_cache_limit = 1000000;

using byte_cache = icm::lru_cache<std::string, base::read_buffer, impl::size_getter, impl::usage_checker>;
using meta_cache = icm::lru_cache<std::string, std::optional<resource_meta>>;

// Both caches behind one lock that every access takes: a fork may catch
// another thread holding it, and the child still reads through the caches.
struct global_caches {
    base::fork_safe_mutex mutex;
    std::shared_ptr<byte_cache> bytes;
    std::shared_ptr<meta_cache> metas;
};

global_caches& caches()
{
    // Never destroyed: readers on worker threads may still use it at exit.
    static auto* instance = new global_caches;
    return *instance;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const caches_made_at_load = &caches();

std::string range_key(const std::string& base_key, byte_range range)
{
    if (range.first == 0 && range.second == 0) {
        return base_key;
    }
    return fmt::format("{}_range_{}_{}", base_key, range.first, range.second);
}

} // namespace

cached_reader::cached_reader(std::shared_ptr<reader> wrapped) : forwarding_reader(std::move(wrapped)) {}

async::promise<std::optional<resource_meta>> cached_reader::meta(const std::string& path)
{
    auto& c = caches();
    std::shared_ptr<meta_cache> cache;
    auto key = wrapped()->url() + path;
    {
        std::lock_guard lock(c.mutex);
        cache = c.metas;
        if (cache) {
            if (auto* hit = cache->find(key)) {
                return async::make_fulfilled_promise(*hit);
            }
        }
    }
    if (!cache) {
        return wrapped()->meta(path);
    }
    // The result goes into the cache it missed in, even if that was replaced
    // meanwhile; the replaced cache is then simply dropped.
    return impl::chain<std::optional<resource_meta>>(wrapped()->meta(path),
                                                     [cache, key = std::move(key)](std::optional<resource_meta> found) {
                                                         std::lock_guard lock(caches().mutex);
                                                         return cache->insert(key, std::move(found));
                                                     });
}

async::promise<base::read_buffer> cached_reader::get(const std::string& path, byte_range range, fetch_options options)
{
    auto& c = caches();
    std::shared_ptr<byte_cache> cache;
    auto key = range_key(wrapped()->url() + path, range);
    {
        std::lock_guard lock(c.mutex);
        cache = c.bytes;
        if (cache) {
            if (auto* hit = cache->find(key)) {
                return async::make_fulfilled_promise(*hit);
            }
        }
    }
    if (!cache) {
        return wrapped()->get(path, range, options);
    }
    return impl::chain<base::read_buffer>(wrapped()->get(path, range, options),
                                          [cache, key = std::move(key)](base::read_buffer bytes) {
                                              // Kept for later readers, who do not look at a mapping:
                                              // only the file's own bytes may be kept.
                                              auto kept = base::copy_if_mapped(std::move(bytes));
                                              std::lock_guard lock(caches().mutex);
                                              return cache->insert(key, std::move(kept));
                                          });
}

void create_global_cache(std::int64_t size)
{
    std::shared_ptr<byte_cache> bytes;
    std::shared_ptr<meta_cache> metas;
    if (size != 0) {
        bytes = std::make_shared<byte_cache>(size);
        metas = std::make_shared<meta_cache>(meta_cache_limit);
    }
    auto& c = caches();
    std::lock_guard lock(c.mutex);
    std::swap(c.bytes, bytes);
    std::swap(c.metas, metas);
    // The previous caches are released after the lock, with their entries.
}

void clear_global_caches()
{
    auto& c = caches();
    std::lock_guard lock(c.mutex);
    if (c.bytes) {
        c.bytes->clear();
        c.metas->clear();
    }
}

bool global_cache_enabled()
{
    auto& c = caches();
    std::lock_guard lock(c.mutex);
    return c.bytes != nullptr;
}

} // namespace storage
