/*
 * Builds the paths of one tensor's cache files and creates the directories they need. Paths made
 * from stored names all pass through in_index_directory, which checks the id and any further name
 * before joining them, so a new kind of index file belongs there too. An object without a
 * directory yields empty paths, and prepare then returns false.
 */
#include "vek_api/tensor_cache_paths.hpp"

#include "vek/errors.hpp"
#include "vek_api/index_cache_files.hpp"

namespace vek_api::impl {

namespace {

void check_name(const std::string& name)
{
    if (!is_safe_path_part(name)) {
        throw vek::exception("Invalid cache file name '" + name + "'.");
    }
}

} // namespace

tensor_cache_paths::tensor_cache_paths(std::filesystem::path root, std::filesystem::path directory)
    : root_(std::move(root))
    , directory_(std::move(directory))
{
}

tensor_cache_paths tensor_cache_paths::for_tensor(const std::string& url, const std::string& commit_id,
                                                  const std::string& tensor_key)
{
    const auto& root = cache_root();
    return tensor_cache_paths(root, tensor_cache_directory(root, url, commit_id, tensor_key));
}

std::filesystem::path tensor_cache_paths::data() const
{
    return empty() ? std::filesystem::path() : directory_ / "data";
}

std::filesystem::path tensor_cache_paths::in_index_directory(const std::string& id, const std::string& suffix,
                                                             const std::string& name) const
{
    // Without a cache this returns before the names are checked, so a name that would be refused
    // gives an empty path and no exception.
    if (empty()) {
        return {};
    }
    check_name(id);
    if (!name.empty()) {
        check_name(name);
    }
    return directory_ / "vdb_indexes" / (id + suffix + name);
}

std::filesystem::path tensor_cache_paths::index_file(const std::string& id, const std::string& partition) const
{
    // With id "ix" and partition "p0" the file is "ix_p0"; without a partition it is plain "ix".
    return in_index_directory(id, partition.empty() ? "" : "_", partition);
}

std::filesystem::path tensor_cache_paths::partition_metadata_file(const std::string& id) const
{
    return in_index_directory(id, "_partition_metadata", {});
}

std::filesystem::path tensor_cache_paths::inverted_metadata_file(const std::string& id) const
{
    return in_index_directory(id, "_inverted_metadata", {});
}

std::filesystem::path tensor_cache_paths::inverted_segment_file(const std::string& id, const std::string& segment) const
{
    // in_index_directory leaves an empty name unchecked, so an empty segment is put to check_name
    // here.
    if (segment.empty() && !empty()) {
        check_name(segment);
    }
    return in_index_directory(id, "_inv_", segment);
}

bool tensor_cache_paths::prepare(const std::filesystem::path& file) const noexcept
{
    return !empty() && !file.empty() && make_private_directories(root_, file.parent_path());
}

} // namespace vek_api::impl
