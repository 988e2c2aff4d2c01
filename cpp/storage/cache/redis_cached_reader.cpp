/*
 * Puts the redis cache in front of a storage reader and supplies a writer whose readers are
 * cached. A read first asks whether the path may be cached, then looks up a key made from the
 * wrapped reader's url and the path; a miss goes to the wrapped reader, whose result is stored as
 * it passes through. Redis calls block the calling thread, also in methods that return a promise.
 * The writer forwards writes and removals and leaves the cache entries alone.
 */
#include "storage/cache/redis_cached_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/map_file.hpp"
#include "storage/cache/cache_layers.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/dispatch/impl/chain.hpp"

namespace storage {

namespace {

// "Connected" only means configured: with an unreachable server this is still true, and the lookup
// then counts as a miss. The cache may also be turned off right after this check, with the same
// result.
bool cacheable(const std::string& path)
{
    auto& cache = redis_cache_instance();
    return redis_cache_is_connected(cache) && redis_cache_passes_filter(cache, path);
}

} // namespace

redis_cached_reader::redis_cached_reader(std::shared_ptr<reader> wrapped) : forwarding_reader(std::move(wrapped)) {}

async::promise<std::optional<resource_meta>> redis_cached_reader::meta(const std::string& path)
{
    if (!cacheable(path)) {
        return wrapped()->meta(path);
    }
    // The ending keeps metadata apart from the bytes that `get` stores under the bare url and
    // path.
    auto key = wrapped()->url() + path + "_meta";
    std::string value;
    if (redis_cache_get(redis_cache_instance(), key, value)) {
        // A value that cannot be decoded is treated as a miss, and the fresh metadata then
        // overwrites it.
        if (auto found = decode_cached_meta(value)) {
            return async::make_fulfilled_promise(std::optional<resource_meta>(std::move(found)));
        }
    }
    return impl::chain<std::optional<resource_meta>>(
        wrapped()->meta(path), [key = std::move(key)](std::optional<resource_meta> found) {
            // Absence is not stored, so an object created later is found by the next call. The
            // caller that missed gets the time in full; later hits get whole seconds.
            if (found) {
                redis_cache_set(redis_cache_instance(), key, encode_cached_meta(*found));
            }
            return found;
        });
}

async::promise<base::read_buffer> redis_cached_reader::get(const std::string& path, byte_range range,
                                                           fetch_options options)
{
    if (!cacheable(path)) {
        return wrapped()->get(path, range, options);
    }
    auto key = wrapped()->url() + path;
    // Each range is an entry of its own and is not cut from a cached whole object: the range 10,
    // 20 of "p.jsonl" has a key ending in "p.jsonl_range_10_20". The range 0, 0 uses the bare key.
    if (range.first != 0 || range.second != 0) {
        key = fmt::format("{}_range_{}_{}", key, range.first, range.second);
    }
    auto value = std::make_shared<std::string>();
    // A hit is answered without asking storage, so `options` matter only on a miss.
    if (redis_cache_get(redis_cache_instance(), key, *value)) {
        return async::make_fulfilled_promise(base::read_buffer::of_string(std::move(value)));
    }
    return impl::chain<base::read_buffer>(wrapped()->get(path, range, options),
                                          [key = std::move(key)](base::read_buffer bytes) {
                                              // Kept for later readers, who do not look at a mapping:
                                              // only the file's own bytes may be kept.
                                              auto kept = base::copy_if_mapped(std::move(bytes));
                                              redis_cache_set(redis_cache_instance(), key, kept.as_string_view());
                                              return kept;
                                          });
}

redis_cached_writer::redis_cached_writer(std::shared_ptr<writer> wrapped) : wrapped_(std::move(wrapped)) {}

std::shared_ptr<reader> redis_cached_writer::get_reader()
{
    auto r = wrapped()->get_reader();
    // A null reader is passed on as it is; there is nothing to wrap.
    if (!r) {
        return r;
    }
    // The layers are chosen from the settings current at this call, so a reader handed out earlier
    // keeps the layers it was given.
    return wrap_in_layers(std::move(r),
                          reader_cache_layers(reader_road::writer_reader, url(), cache_settings::current()));
}

async::promise<resource_meta> redis_cached_writer::put(const std::string& path, base::read_buffer data)
{
    // Written bytes are not put into redis here; they enter it when a cached reader first misses
    // on them.
    return wrapped()->put(path, std::move(data));
}

std::shared_ptr<writer> redis_cached_writer::subpath(const std::string& path)
{
    auto sub = wrapped()->subpath(path);
    // Decided at the time of the call: a sub-writer made while the cache is off is returned bare
    // and stays so if the cache is turned on later.
    if (sub && redis_cache_is_connected(redis_cache_instance())) {
        return std::make_shared<redis_cached_writer>(std::move(sub));
    }
    return sub;
}

async::promise<bool> redis_cached_writer::remove(const std::string& path)
{
    return wrapped()->remove(path);
}

async::promise<bool> redis_cached_writer::remove_prefix(const std::string& path)
{
    return wrapped()->remove_prefix(path);
}

async::promise<resource_meta> redis_cached_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    return wrapped()->write_exclusive(path, std::move(data));
}

async::promise<resource_meta> redis_cached_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                                  const std::string& etag)
{
    // The ETag is judged by the wrapped writer, never against cached metadata, which may be older
    // than the object.
    return wrapped()->write_if_match(path, std::move(data), etag);
}

async::promise<bool> redis_cached_writer::remove_if_match(const std::string& path, const std::string& etag)
{
    return wrapped()->remove_if_match(path, etag);
}

async::promise<void> redis_cached_writer::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
