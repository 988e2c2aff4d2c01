/*
 * Puts a Redis cache in front of another reader: meta and get try Redis first, and on a miss ask
 * the wrapped reader and store its answer. The other reads, and the writes of the matching writer,
 * go straight to the wrapped object. The writer's part is to stack the caching layers on the
 * readers it hands out. Whether Redis is connected is asked again on each call, so a layer built
 * earlier falls back to plain forwarding when it is not.
 */
#include "storage/redis_cached_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "storage/filesystem_cache.hpp"
#include "storage/filesystem_cached_reader.hpp"
#include "storage/impl/chain.hpp"
#include "storage/redis_cache.hpp"

namespace storage {

namespace {

// The connection is tested first, so the path filter is consulted only while Redis is connected.
bool cacheable(const std::string& path)
{
    auto& cache = redis_cache_instance();
    return redis_cache_is_connected(cache) && redis_cache_passes_filter(cache, path);
}

} // namespace

redis_cached_reader::redis_cached_reader(std::shared_ptr<reader> wrapped) : wrapped_(std::move(wrapped)) {}

async::promise<std::int64_t> redis_cached_reader::length(const std::string& path)
{
    return wrapped_->length(path);
}

async::promise<meta_list> redis_cached_reader::list(const std::string& path)
{
    return wrapped_->list(path);
}

async::promise<meta_list> redis_cached_reader::list_filtered(const std::string& path, const std::string& start_key)
{
    return wrapped_->list_filtered(path, start_key);
}

async::promise<void> redis_cached_reader::list_iter(const std::string& path, list_callback callback)
{
    return wrapped_->list_iter(path, std::move(callback));
}

async::promise<dir_list> redis_cached_reader::list_dirs(const std::string& path)
{
    return wrapped_->list_dirs(path);
}

async::promise<std::optional<resource_meta>> redis_cached_reader::meta(const std::string& path)
{
    if (!cacheable(path)) {
        return wrapped_->meta(path);
    }
    // The wrapped reader's url comes first, so equal paths under different urls get separate
    // entries. The suffix keeps the metadata apart from the object's bytes, which get stores under
    // the bare url and path.
    auto key = wrapped_->url() + path + "_meta";
    std::string value;
    if (redis_cache_get(redis_cache_instance(), key, value)) {
        // A value that cannot be decoded counts as a miss: the lookup goes on to the wrapped
        // reader, whose answer then replaces it.
        if (auto found = decode_cached_meta(value)) {
            return async::make_fulfilled_promise(std::optional<resource_meta>(std::move(found)));
        }
    }
    return impl::chain<std::optional<resource_meta>>(
        wrapped_->meta(path), [key = std::move(key)](std::optional<resource_meta> found) {
            // Only objects that were found are stored. An absent one is looked up anew each time,
            // so it is seen as soon as the wrapped reader reports it.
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
        // Paths that are not cacheable keep the caller's range and options and leave Redis
        // untouched.
        return wrapped_->get(path, range, options);
    }
    auto key = wrapped_->url() + path;
    // Each range is an entry of its own: (0, 100) adds _range_0_100 to the key, while (0, 0), the
    // whole object, adds nothing. A range is not served from a cached whole object or from a wider
    // range. The options play no part in the key, so they matter only on a miss.
    if (range.first != 0 || range.second != 0) {
        key = fmt::format("{}_range_{}_{}", key, range.first, range.second);
    }
    // Shared from the start so that a hit can hand the string itself to the buffer.
    auto value = std::make_shared<std::string>();
    if (redis_cache_get(redis_cache_instance(), key, *value)) {
        return async::make_fulfilled_promise(base::read_buffer::of_string(std::move(value)));
    }
    // The chained step owns the key, because this call may have returned by the time the bytes
    // arrive.
    return impl::chain<base::read_buffer>(wrapped_->get(path, range, options),
                                          [key = std::move(key)](base::read_buffer bytes) {
                                              redis_cache_set(redis_cache_instance(), key, bytes.as_string_view());
                                              return bytes;
                                          });
}

async::promise<void> redis_cached_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                        byte_range range, fetch_options options) const
{
    // Not cached: the bytes go directly into the caller's memory.
    return wrapped_->download_into(path, destination, range, options);
}

async::promise<download_result> redis_cached_reader::get_with_etag(const std::string& path, byte_range range,
                                                                   fetch_options options)
{
    // Not cached: the entries that get stores hold bytes alone, with no ETag to say which version
    // they belong to.
    return wrapped_->get_with_etag(path, range, options);
}

std::shared_ptr<reader> redis_cached_reader::subpath(const std::string& path)
{
    return wrapped_->subpath(path);
}

async::promise<std::string> redis_cached_reader::sign_url(const std::string& path)
{
    return wrapped_->sign_url(path);
}

std::shared_ptr<writer> redis_cached_reader::get_writer()
{
    return wrapped_->get_writer();
}

async::promise<void> redis_cached_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

redis_cached_writer::redis_cached_writer(std::shared_ptr<writer> wrapped) : wrapped_(std::move(wrapped)) {}

// Builds the layers from the inside out, so with both caches on a read asks Redis first, then the
// filesystem cache, then the wrapped storage. A cache that is off adds no layer.
std::shared_ptr<reader> redis_cached_writer::get_reader()
{
    auto r = wrapped_->get_reader();
    // A writer without a reader gives null, which must not be wrapped, since the layers call the
    // wrapped reader without a check.
    if (!r) {
        return r;
    }
    if (fs_cache_instance().enabled()) {
        r = std::make_shared<filesystem_cached_reader>(std::move(r));
    }
    if (redis_cache_is_connected(redis_cache_instance())) {
        r = std::make_shared<redis_cached_reader>(std::move(r));
    }
    return r;
}

async::promise<resource_meta> redis_cached_writer::put(const std::string& path, base::read_buffer data)
{
    return wrapped_->put(path, std::move(data));
}

std::shared_ptr<writer> redis_cached_writer::subpath(const std::string& path)
{
    auto sub = wrapped_->subpath(path);
    // Wrapped again so that readers obtained from the sub-writer get the caching layers too. With
    // Redis not connected the plain sub-writer is returned, and its get_reader decides alone what
    // to build.
    if (sub && redis_cache_is_connected(redis_cache_instance())) {
        return std::make_shared<redis_cached_writer>(std::move(sub));
    }
    return sub;
}

async::promise<bool> redis_cached_writer::remove(const std::string& path)
{
    return wrapped_->remove(path);
}

async::promise<bool> redis_cached_writer::remove_prefix(const std::string& path)
{
    return wrapped_->remove_prefix(path);
}

async::promise<resource_meta> redis_cached_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    return wrapped_->write_exclusive(path, std::move(data));
}

async::promise<resource_meta> redis_cached_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                                  const std::string& etag)
{
    return wrapped_->write_if_match(path, std::move(data), etag);
}

async::promise<bool> redis_cached_writer::remove_if_match(const std::string& path, const std::string& etag)
{
    return wrapped_->remove_if_match(path, etag);
}

async::promise<void> redis_cached_writer::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

} // namespace storage
