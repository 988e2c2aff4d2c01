#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dispatch/records.hpp"

struct redisContext;

namespace storage {

// A read cache of commit-log objects in a redis server shared by processes.
// The cache is never the only copy of anything: every miss, connection
// failure or error falls back to the storage provider. No operation below
// throws; a failure is logged under "morvenic.storage" and counts as a miss
// or as a no-op.

// One pooled connection. A command holds `mutex` from the connection check
// to the reply.
struct redis_connection {
    redis_connection() = default;
    redis_connection(const redis_connection&) = delete;
    redis_connection& operator=(const redis_connection&) = delete;
    ~redis_connection();

    redisContext* context = nullptr;
    std::mutex mutex;
    // Monotonic nanoseconds of the last failed connection attempt; 0 at start.
    std::int64_t last_failed_attempt = 0;
    // The process that made `context`: a child of a fork never talks on its
    // parent's socket.
    int owner_pid = 0;
};

// The server address parsed from a cache URL (see `parse_redis_url`).
struct redis_endpoint {
    std::string host = "127.0.0.1";
    std::int32_t port = 6379;
    std::string password;
    // Set for "rediss"; connections are plain TCP all the same.
    bool tls = false;
};

// Connection settings and the four lazily connected connections.
struct redis_pool {
    static constexpr std::size_t size = 4;
    static constexpr std::int32_t default_ttl_seconds = 86400;

    redis_endpoint endpoint;
    std::int32_t ttl_seconds = default_ttl_seconds;
    std::vector<std::unique_ptr<redis_connection>> connections;
    std::atomic<std::uint64_t> next_connection{0};
};

// The process-wide cache object. "Configured" means `pool` is set.
struct redis_cache {
    redis_cache() = default;
    redis_cache(const redis_cache&) = delete;
    redis_cache& operator=(const redis_cache&) = delete;
    ~redis_cache();

    std::mutex mutex;                         // guards `pool`
    std::shared_mutex filter_lock;            // guards `filter`
    std::shared_ptr<const std::regex> filter; // empty: every path passes
    std::shared_ptr<redis_pool> pool;         // null while the cache is off
};

// TTL of the "no commit file with this id" marker.
inline constexpr std::int32_t commit_index_tombstone_ttl_seconds = 10;
// The one-byte value meaning that no commit file has the id.
inline constexpr std::string_view commit_index_tombstone = "T";

// The process-wide cache; configured from MORVENIC_REDIS_URL on first use.
redis_cache& redis_cache_instance();

// `[scheme://][userinfo@]host[:port]`, host in brackets for IPv6. Only the
// part of the user information after its first ':' is used (as password),
// or all of it without ':'. A port that is not a number leaves 6379.
redis_endpoint parse_redis_url(std::string_view url);

// Turns the cache on for `url` (a new pool of four unconnected connections,
// TTL 86400 s, the path filter of commit files), replacing and closing any
// previous pool.
void redis_cache_configure(redis_cache& cache, std::string_view url);
// Configures the process-wide cache from MORVENIC_REDIS_URL; does nothing
// when it is unset or empty. Run at start-up and after a fork.
void configure_redis_cache_from_environment();
// Drops the filter, closes every connection and turns the cache off.
void redis_cache_reset(redis_cache& cache);

// True when configured; no connection is tested.
bool redis_cache_is_connected(redis_cache& cache);
// True when there is no filter or the filter matches somewhere in `path`
// (by default: paths ending in ".jsonl" or ".jsonl.lz4").
bool redis_cache_passes_filter(redis_cache& cache, std::string_view path);

// GET: true with the value in `out` on a hit.
bool redis_cache_get(redis_cache& cache, std::string_view key, std::string& out);
// MGET: one entry per key, in order; all empty when the reply is unusable.
std::vector<std::optional<std::string>> redis_cache_mget(redis_cache& cache, std::span<const std::string> keys);
// SETEX with the pool's TTL.
void redis_cache_set(redis_cache& cache, std::string_view key, std::string_view value);
// SETEX with the given TTL in seconds.
void redis_cache_set(redis_cache& cache, std::string_view key, std::string_view value, std::int32_t ttl_seconds);
// SET NX EX: stores the value only when the key is absent; true when stored.
// Markers such as `commit_index_tombstone` go through this, so they never
// replace a value that another process stored meanwhile.
bool redis_cache_set_if_absent(redis_cache& cache, std::string_view key, std::string_view value,
                               std::int32_t ttl_seconds);
// UNLINK: the number of keys removed; 0 when off or on failure.
std::int64_t redis_cache_unlink(redis_cache& cache, std::span<const std::string> keys);
// Every key matching the glob `pattern` (SCAN ... MATCH ... COUNT 1000 until
// the cursor returns to 0); empty when off. A failed or unusable reply ends
// the scan with the keys found before it.
std::vector<std::string> redis_cache_scan(redis_cache& cache, std::string_view pattern);

// Metadata value: size (u64), last-modified seconds (i64), ETag length (u32),
// ETag, path; little-endian.
std::string encode_cached_meta(const resource_meta& meta);
// Empty when the value is too short, the ETag overruns it or the path is
// empty. The time keeps whole seconds only.
std::optional<resource_meta> decode_cached_meta(std::string_view value);

// One commit file under a commit id.
struct commit_index_record {
    char kind = 0;
    // Eight characters, padded with '0' when the name has fewer.
    std::string suffix;
    bool lz4 = false;
    std::uint64_t size = 0;
    // Whole seconds since the Unix epoch.
    std::int64_t last_modified = 0;

    // The 10-digit id, the kind, the suffix and ".jsonl.lz4" or ".jsonl".
    std::string file_name(std::string_view commit_id) const;

    friend bool operator==(const commit_index_record&, const commit_index_record&) = default;
};

inline constexpr std::size_t commit_index_record_size = 26;

// The record of a commit file named `id kind suffix .jsonl[.lz4]` (directories
// before the name are ignored); empty when the name is shorter than an id
// and a kind letter.
std::optional<commit_index_record> make_commit_index_record(std::string_view file_path, std::uint64_t size,
                                                            std::int64_t last_modified_seconds);
std::string encode_commit_index(std::span<const commit_index_record> records);
// Empty unless the length is a positive multiple of 26.
std::vector<commit_index_record> decode_commit_index(std::string_view value);

// `url` + branch log directory ("_morvenic_log/<branch>/") + 10-digit id +
// "_cidx".
std::string commit_index_key(std::string_view url, std::string_view branch_log_directory, std::string_view commit_id);
// The 10-digit, zero-padded form of a commit id.
std::string commit_id_text(std::uint64_t id);
// `text` with the glob characters `*?[]` and the backslash escaped, so that
// a SCAN MATCH pattern built from it matches it literally.
std::string redis_glob_escape(std::string_view text);
// "mq:next_base:" + dataset path + ":" + branch.
std::string next_base_key(std::string_view dataset_path, std::string_view branch);

// False for "file://" URLs and texts shorter than 3 characters; otherwise
// whether the text contains "://".
bool has_remote_scheme(std::string_view url);

} // namespace storage
