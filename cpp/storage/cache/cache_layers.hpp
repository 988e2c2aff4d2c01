#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

// The one order of the read caches. Every road that hands out a reader
// stacks them the same way, innermost first:
//
//   provider -> filesystem cache -> redis cache -> in-memory cache
//
// The provider factories (`create_reader`, `create_writer`) stay plain; the
// dataset roads, the platform road and `redis_cached_writer::get_reader` ask
// `reader_cache_layers` which layers apply and wrap with `wrap_in_layers`.
namespace storage {

enum class cache_layer : std::uint8_t { filesystem, redis, memory };

// Which caches are configured at one moment.
struct cache_settings {
    // The read cache on local disk has a directory and a size budget.
    bool filesystem = false;
    // The redis cache holds its connection pool.
    bool redis = false;
    // The process-wide in-memory read cache exists.
    bool memory = false;

    // Reads the three conditions now (redis under its cache's lock).
    static cache_settings current();

    friend bool operator==(const cache_settings&, const cache_settings&) = default;
};

// Where a reader is handed out.
enum class reader_road : std::uint8_t {
    // `open_dataset_reader` for a location that is not a platform URL.
    dataset,
    // `open_dataset_reader` for a platform URL, `location` being the storage
    // that the platform named.
    platform_dataset,
    // `redis_cached_writer::get_reader`; the location is not consulted, as
    // that layer exists only over remote storage.
    writer_reader,
};

// The layers, innermost first, for a reader of `location` on `road`:
// - local, "mem://" and "tmp://" locations get no layer on any road but the
//   in-memory cache of a platform dataset. The redis cache is shared between
//   processes and machines and keys objects by location, so it may only hold
//   objects whose location names the same bytes everywhere; the filesystem
//   cache would only copy local bytes to local disk;
// - platform datasets never get the filesystem cache;
// - the readers of a writer never get the in-memory cache.
std::vector<cache_layer> reader_cache_layers(reader_road road, std::string_view location,
                                             const cache_settings& settings);

// True when a writer of `location` gets the redis write-through layer
// (`redis_cached_writer`): the redis cache is configured and the location is
// remote.
bool writer_gets_redis_layer(std::string_view location, const cache_settings& settings);

// The reader of a writer's own objects for a long-lived user of it (the
// commit log): the writer's `get_reader`, which for a writer in the redis
// layer already carries the filesystem and redis caches; a plain writer of a
// remote location gets the filesystem cache in front of it while that is on.
std::shared_ptr<reader> layered_reader_of(writer& w);

// `r` wrapped in `layers`, the first innermost.
std::shared_ptr<reader> wrap_in_layers(std::shared_ptr<reader> r, const std::vector<cache_layer>& layers);

// True for the locations that never get a shared cache: local paths,
// "file://", "mem://" and "tmp://".
bool is_process_local_location(std::string_view location);

} // namespace storage
