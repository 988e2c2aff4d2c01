#pragma once

// The files of one former-format tensor in its cache directory. Every name
// taken from the dataset (index ids, partition and segment names) is checked
// before it becomes part of a path, so a stored name can never reach
// outside the directory.

#include <filesystem>
#include <string>

namespace vek_api::impl {

class tensor_cache_paths {
public:
    // No cache: every path is empty and nothing is written.
    tensor_cache_paths() = default;
    tensor_cache_paths(std::filesystem::path root, std::filesystem::path directory);

    // The cache of a tensor below cache_root(), by tensor_cache_directory.
    static tensor_cache_paths for_tensor(const std::string& url, const std::string& commit_id,
                                         const std::string& tensor_key);

    bool empty() const noexcept { return directory_.empty(); }
    const std::filesystem::path& directory() const noexcept { return directory_; }

    // The paths below are empty when there is no cache. Those built from
    // stored names throw vek::exception "Invalid cache file name '<name>'."
    // for a name that is_safe_path_part refuses.

    // "data": the column's vectors as one array file.
    std::filesystem::path data() const;
    // "vdb_indexes" / id, or / (id + "_" + partition) for a partition.
    std::filesystem::path index_file(const std::string& id, const std::string& partition = {}) const;
    // "vdb_indexes" / (id + "_partition_metadata").
    std::filesystem::path partition_metadata_file(const std::string& id) const;
    // "vdb_indexes" / (id + "_inverted_metadata").
    std::filesystem::path inverted_metadata_file(const std::string& id) const;
    // "vdb_indexes" / (id + "_inv_" + segment).
    std::filesystem::path inverted_segment_file(const std::string& id, const std::string& segment) const;

    // Creates the private directories that `file` lies in; false when there
    // is no cache or a directory on the way is not private to this user.
    bool prepare(const std::filesystem::path& file) const noexcept;

private:
    std::filesystem::path in_index_directory(const std::string& id, const std::string& suffix,
                                             const std::string& name) const;

    std::filesystem::path root_;
    std::filesystem::path directory_;
};

} // namespace vek_api::impl
