/*
 * Mirrors in Redis which commit files each commit id of a branch has, along with file contents and
 * a next base number. An index entry holds either encoded records or a marker saying that the id
 * has no file. `cache_commit_index` fills entries for a range of ids, `add_to_commit_index`
 * extends one after a write, and `read_commit_index` turns a range back into files and tells where
 * its knowledge ends. The functions that write do nothing unless Redis is connected and the
 * storage URL is remote; `read_commit_index` makes no such check, so it belongs before the call.
 */
#include "morvlog/commit/commit_index.hpp"

#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "morvlog/snapshot/snapshot.hpp"
#include "storage/cache/redis_cache.hpp"

namespace morvlog {

namespace {

// Absence can end at any moment, so the marker is given a short life, while record lists are set
// without one.
constexpr std::int32_t absent_marker_ttl_seconds = 10;
constexpr std::int32_t next_base_ttl_seconds = 10;
constexpr std::string_view absent_marker = "T";

bool redis_configured()
{
    return storage::redis_cache_is_connected(storage::redis_cache_instance());
}

std::string key_of(const storage::provider_base& provider, std::string_view branch_id, std::uint32_t id)
{
    return storage::commit_index_key(provider.url(), branch_log_prefix(branch_id), format_commit_id(id));
}

// Yields nothing without a last-modified time; an unknown size becomes 0. Times are cut to whole
// seconds: 1700000000900000000 ns is stored as 1700000000 and read back as 1700000000000000000 ns.
std::optional<storage::commit_index_record> record_of(const commit_file& f)
{
    if (!f.last_modified) {
        return std::nullopt;
    }
    return storage::make_commit_index_record(f.path, f.size.value_or(0), *f.last_modified / 1000000000);
}

} // namespace

std::string branch_log_prefix(std::string_view branch_id)
{
    return fmt::format("{}/{}/", log_directory, branch_id);
}

namespace impl {

bool redis_cache_applies(const storage::provider_base& provider)
{
    return redis_configured() && storage::has_remote_scheme(provider.url());
}

// Covers the ids from `first` up to but not including `end`; files outside that range are passed
// over.
void cache_commit_index(const storage::provider_base& provider, std::string_view branch_id,
                        std::span<const commit_file> files, std::uint32_t first, std::uint32_t end)
{
    if (first >= end || !redis_cache_applies(provider)) {
        return;
    }
    // Several files can share an id, and setting a key replaces its whole value, so the records
    // are gathered per id first.
    std::map<std::uint32_t, std::vector<storage::commit_index_record>> groups;
    for (const auto& f : files) {
        const auto id = f.commit_id();
        if (id < first || id >= end) {
            continue;
        }
        if (auto record = record_of(f)) {
            groups[id].push_back(std::move(*record));
        }
    }
    // When no file in the range gives a record, nothing is written, not even absent markers.
    if (groups.empty()) {
        return;
    }
    auto& cache = storage::redis_cache_instance();
    for (std::uint64_t id = first; id < end; ++id) {
        const auto key = key_of(provider, branch_id, static_cast<std::uint32_t>(id));
        const auto it = groups.find(static_cast<std::uint32_t>(id));
        if (it != groups.end()) {
            storage::redis_cache_set(cache, key, storage::encode_commit_index(it->second));
        } else {
            // Only where nothing is known: a commit written meanwhile keeps
            // its entry.
            storage::redis_cache_set_if_absent(cache, key, absent_marker, absent_marker_ttl_seconds);
        }
    }
}

void add_to_commit_index(const storage::provider_base& provider, const commit_file& written)
{
    if (!redis_cache_applies(provider)) {
        return;
    }
    const auto record = record_of(written);
    if (!record) {
        return;
    }
    std::string branch_id;
    {
        // The branch is the directory between the log directory and the name.
        const std::string_view path = written.path;
        // For "_morvenic_log/main/0000000012c000000ff.jsonl" the name starts at 19, `dir` is
        // "_morvenic_log/main" and the branch is "main". Without a slash in `dir`, `npos + 1`
        // wraps to 0 and all of it is taken.
        const auto name_start = path.size() - written.file_name().size();
        const auto dir = path.substr(0, name_start == 0 ? 0 : name_start - 1);
        branch_id = std::string(dir.substr(dir.find_last_of('/') + 1));
    }
    auto& cache = storage::redis_cache_instance();
    const auto key = key_of(provider, branch_id, written.commit_id());
    std::string current;
    std::vector<storage::commit_index_record> records;
    // The records already there are read first, because the set below replaces the entry and would
    // drop the id's other files.
    if (storage::redis_cache_get(cache, key, current)) {
        records = storage::decode_commit_index(current);
    }
    records.push_back(*record);
    storage::redis_cache_set(cache, key, storage::encode_commit_index(records));
}

void mirror_commit_file_to_redis(const storage::provider_base& provider, const std::string& stored_path,
                                 const base::read_buffer& stored_bytes, const storage::resource_meta& meta)
{
    auto& cache = storage::redis_cache_instance();
    // The keys are those the redis read cache looks up: the root URL, then
    // the path the reader asks for.
    if (!redis_cache_applies(provider) || !storage::redis_cache_passes_filter(cache, stored_path)) {
        return;
    }
    const auto key = provider.url() + stored_path;
    storage::redis_cache_set(cache, key,
                             std::string_view(reinterpret_cast<const char*>(stored_bytes.data()), stored_bytes.size()));
    // The connection is tested again after the contents were sent, so the metadata is skipped if
    // it was lost meanwhile.
    if (storage::redis_cache_is_connected(cache) && storage::redis_cache_passes_filter(cache, stored_path)) {
        storage::redis_cache_set(cache, key + "_meta", storage::encode_cached_meta(meta));
    }
}

commit_index_answer read_commit_index(const storage::provider_base& provider, std::string_view branch_id,
                                      std::uint32_t from, std::uint32_t to)
{
    commit_index_answer answer;
    // Besides answering an empty range, this keeps the unsigned `to - from` below from wrapping.
    if (from >= to) {
        return answer;
    }
    std::vector<std::string> keys;
    keys.reserve(to - from);
    for (std::uint64_t id = from; id < to; ++id) {
        keys.push_back(key_of(provider, branch_id, static_cast<std::uint32_t>(id)));
    }
    const auto values = storage::redis_cache_mget(storage::redis_cache_instance(), keys);
    const auto prefix = branch_log_prefix(branch_id);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto id = static_cast<std::uint32_t>(from + i);
        // A reply with fewer values than keys leaves the remaining ids unknown rather than absent.
        // The const reference keeps the temporary alive for the loop body.
        const auto& value = i < values.size() ? values[i] : std::optional<std::string>();
        bool answered = false;
        if (value && *value == absent_marker) {
            answered = true;
        } else if (value) {
            const auto records = storage::decode_commit_index(*value);
            // An entry that decodes to no records does not count as an answer; only the marker
            // says that an id has no file.
            answered = !records.empty();
            for (const auto& r : records) {
                const auto name = r.file_name(format_commit_id(id));
                // Records come from another process: a name that is not a
                // commit file name never becomes a path.
                if (!is_well_formed_commit_file_name(name)) {
                    answered = false;
                    break;
                }
                // A record of kind 'r' answers for its id but adds no file.
                if (r.kind != 'r') {
                    answer.files.push_back(commit_file{prefix + name, r.size, r.last_modified * 1000000000});
                }
            }
        }
        // With ids 5 to 7, where 5 has records, 6 has no entry and 7 holds the marker,
        // `first_missing` becomes 6 and `answered_after_missing` is set by 7.
        if (!answered && !answer.first_missing) {
            answer.first_missing = id;
        } else if (answered && answer.first_missing) {
            answer.answered_after_missing = true;
        }
    }
    return answer;
}

std::optional<std::uint32_t> mirrored_next_base(std::string_view url, std::string_view branch_id)
{
    if (!redis_configured() || !storage::has_remote_scheme(url)) {
        return std::nullopt;
    }
    std::string value;
    if (!storage::redis_cache_get(storage::redis_cache_instance(), storage::next_base_key(url, branch_id), value)) {
        return std::nullopt;
    }
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed, 10);
    // Parsing into 64 bits lets 4294967296 be refused here instead of wrapping in the cast. Zero
    // and text without a leading digit also count as no value.
    if (ec != std::errc() || end == value.data() || parsed == 0 || parsed > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(parsed);
}

void cache_next_base(std::string_view url, std::string_view branch_id, std::uint32_t value)
{
    if (!redis_configured() || !storage::has_remote_scheme(url)) {
        return;
    }
    // Stored as decimal text, the form `mirrored_next_base` parses, and left to expire after ten
    // seconds.
    storage::redis_cache_set(storage::redis_cache_instance(), storage::next_base_key(url, branch_id),
                             std::to_string(value), next_base_ttl_seconds);
}

} // namespace impl

} // namespace morvlog
