#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_buffer.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/dispatch/provider_base.hpp"
#include "storage/dispatch/records.hpp"

namespace morvlog {

// "_morvenic_log/<branch id>/".
std::string branch_log_prefix(std::string_view branch_id);

namespace impl {

// A redis cache is configured and the provider's root is remote.
bool redis_cache_applies(const storage::provider_base& provider);

// Publishes, for every id in [first, end), the listed files of that id, or
// marks an id without files as absent for a short while (only when the
// range had files at all). Never fails on redis errors.
void cache_commit_index(const storage::provider_base& provider, std::string_view branch_id,
                        std::span<const commit_file> files, std::uint32_t first, std::uint32_t end);

// Mirrors a stored commit file into the redis read cache: its bytes under
// the root URL followed by the path, its metadata under that key followed
// by "_meta". Nothing without redis, for a local dataset or for a path the
// cache's filter refuses; redis errors are ignored.
void mirror_commit_file_to_redis(const storage::provider_base& provider, const std::string& stored_path,
                                 const base::read_buffer& stored_bytes, const storage::resource_meta& meta);

// Adds a freshly written commit file to the entry of its id.
void add_to_commit_index(const storage::provider_base& provider, const commit_file& written);

// What the index tells about [from, to): every id answered (`complete`), the
// files of the answered ids, and the first id without an answer.
struct commit_index_answer {
    std::vector<commit_file> files;
    std::optional<std::uint32_t> first_missing;
    // An answered id follows the first missing one.
    bool answered_after_missing = false;
};
commit_index_answer read_commit_index(const storage::provider_base& provider, std::string_view branch_id,
                                      std::uint32_t from, std::uint32_t to);

// The next-base mirror: the value for a remote dataset `url`, or nothing.
std::optional<std::uint32_t> mirrored_next_base(std::string_view url, std::string_view branch_id);
// Best effort; nothing for a local dataset or without redis.
void cache_next_base(std::string_view url, std::string_view branch_id, std::uint32_t value);

} // namespace impl

} // namespace morvlog
