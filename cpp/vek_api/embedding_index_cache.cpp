/*
 * Finds and deletes the local cache files of a column's vdb indexes. The lookups turn an index id
 * into paths through cache_ and report a file only when it is on disk; complete_partition_cache
 * turns a failure of cached_partition_paths into an empty result, so its caller can choose the
 * download. unload_caches goes from the column's descriptors to their files and removes them one
 * by one under files_mutex_. The lookups don't take that lock, so a path they return can be gone
 * by the time it is used.
 */
#include <stdexcept>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "vdb_v3/partition_list.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/index_cache_files.hpp"

namespace vek_api::impl {

std::optional<std::filesystem::path> embedding_index_state::existing_index_cache(const std::string& id) const
{
    const auto file = cache_.index_file(id);
    if (file.empty()) {
        return std::nullopt;
    }
    base::log_debug(base::logger_names::index, "vdb index cache - {}", file.string());
    if (!path_exists(file)) {
        return std::nullopt;
    }
    return file;
}

std::vector<std::filesystem::path> embedding_index_state::cached_partition_paths(const std::string& id) const
{
    const auto list_file = cache_.partition_metadata_file(id);
    // No list gives an empty result, not an error: write_back relies on this to leave an index
    // alone that has nothing cached.
    if (list_file.empty() || !path_exists(list_file)) {
        return {};
    }
    std::vector<std::filesystem::path> paths;
    // The cached list is checked like a downloaded one: index_file refuses
    // a planted name.
    for (const auto& p : vdb_v3::impl::read_partition_list(read_json_file(list_file))) {
        auto file = cache_.index_file(id, p.name);
        // One missing file fails the whole lookup: with three partitions listed and the second
        // file gone, the caller gets the exception and no paths.
        if (!path_exists(file)) {
            throw std::runtime_error("Partition index file does not exist: " + file.string());
        }
        paths.push_back(std::move(file));
    }
    return paths;
}

std::optional<std::vector<std::filesystem::path>>
embedding_index_state::complete_partition_cache(const std::string& id) const
{
    std::vector<std::filesystem::path> paths;
    try {
        paths = cached_partition_paths(id);
    } catch (const std::exception& e) {
        // An incomplete or unreadable cache is downloaded again as a whole.
        base::log_debug(base::logger_names::index, "vdb partitioned index cache unusable - {}", e.what());
        return std::nullopt;
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    base::log_debug(base::logger_names::index, "vdb partitioned index cache - {}", paths.front().string());
    return paths;
}

void embedding_index_state::remove_cache_file(const std::filesystem::path& path, std::string_view unloading,
                                              std::string_view nothing) const
{
    const std::lock_guard lock(files_mutex_);
    // The test and the removal share one hold of the lock, so a write_cache_file call can't put a
    // new file there between them.
    if (path_exists(path)) {
        base::log_debug(base::logger_names::index, unloading, path.string());
        std::filesystem::remove(path);
    } else {
        base::log_debug(base::logger_names::index, nothing, path.string());
    }
}

void embedding_index_state::unload_caches()
{
    const auto data = cache_.data();
    if (data.empty()) {
        return;
    }
    remove_cache_file(data, "unloading vdb tensor cache - {}", "no vdb cache to unload - {}");
    for (const auto& d : column_.vdb_indexes) {
        // The same test as partitioned(): an index with 0 or 1 partitions has no list and goes
        // straight to its single file below.
        if (d.partitions > 1) {
            // The list is read before its file goes.
            for (const auto& file : cached_partition_paths(d.id)) {
                remove_cache_file(file, "Unloading vdb partitioned index cache - {}",
                                  "No vdb partitioned index cache to unload - {}");
            }
            remove_cache_file(cache_.partition_metadata_file(d.id),
                              "unloading vdb partitioned index metadata cache - {}",
                              "no vdb partitioned index metadata cache to unload - {}");
        }
        remove_cache_file(cache_.index_file(d.id), "unloading vdb index cache - {}",
                          "no vdb index cache to unload - {}");
    }
}

} // namespace vek_api::impl
