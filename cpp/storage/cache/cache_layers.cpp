/*
 * Decides which read caches apply to a storage location and builds the matching chain of readers.
 * The settings and the location go into reader_cache_layers, which returns a list ordered
 * innermost first, and wrap_in_layers turns that list into nested readers. The same
 * local-or-remote test on the location string also decides whether a writer gets its redis layer.
 */
#include "storage/cache/cache_layers.hpp"

#include <utility>

#include "storage/cache/cached_reader.hpp"
#include "storage/cache/filesystem_cache.hpp"
#include "storage/cache/filesystem_cached_reader.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"

namespace storage {

cache_settings cache_settings::current()
{
    cache_settings s;
    s.filesystem = fs_cache_instance().enabled();
    s.redis = redis_cache_is_connected(redis_cache_instance());
    s.memory = global_cache_enabled();
    return s;
}

bool is_process_local_location(std::string_view location)
{
    return location.starts_with("mem://") || location.starts_with("tmp://") || location.starts_with("file://") ||
           location.find("://") == std::string_view::npos;
}

std::vector<cache_layer> reader_cache_layers(reader_road road, std::string_view location,
                                             const cache_settings& settings)
{
    // A writer gets its redis layer only over remote storage, so its readers
    // are remote whatever url their provider reports.
    const bool remote = road == reader_road::writer_reader || !is_process_local_location(location);
    std::vector<cache_layer> layers;
    if (settings.filesystem && remote && road != reader_road::platform_dataset) {
        layers.push_back(cache_layer::filesystem);
    }
    if (settings.redis && remote) {
        layers.push_back(cache_layer::redis);
    }
    if (settings.memory && road != reader_road::writer_reader && (remote || road == reader_road::platform_dataset)) {
        layers.push_back(cache_layer::memory);
    }
    return layers;
}

bool writer_gets_redis_layer(std::string_view location, const cache_settings& settings)
{
    return settings.redis && !is_process_local_location(location);
}

std::shared_ptr<reader> layered_reader_of(writer& w)
{
    auto r = w.get_reader();
    // A null reader is passed on unwrapped. The reader of a redis_cached_writer is returned as it
    // is, since wrapping it here could stack a second filesystem cache.
    if (!r || dynamic_cast<redis_cached_writer*>(&w) != nullptr) {
        return r;
    }
    if (fs_cache_instance().enabled() && !is_process_local_location(w.url())) {
        r = std::make_shared<filesystem_cached_reader>(std::move(r));
    }
    return r;
}

std::shared_ptr<reader> wrap_in_layers(std::shared_ptr<reader> r, const std::vector<cache_layer>& layers)
{
    // Each pass wraps the previous result, so the last element ends up outermost and sees a
    // request first. An empty list returns r unchanged.
    for (const auto layer : layers) {
        switch (layer) {
        case cache_layer::filesystem: r = std::make_shared<filesystem_cached_reader>(std::move(r)); break;
        case cache_layer::redis: r = std::make_shared<redis_cached_reader>(std::move(r)); break;
        case cache_layer::memory: r = std::make_shared<cached_reader>(std::move(r)); break;
        }
    }
    return r;
}

} // namespace storage
