#pragma once

// Pushing a dataset's stored files into another stored copy of the same
// dataset. The entry is `dataset_view::push`; the steps below are its pure
// parts, declared here so that they can be tested without storage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvenic/errors/exceptions.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic {

// Refusals of a push or pull, raised as `push_exception` (exceptions.hpp).
inline constexpr const char* push_to_empty_refusal = "Can only push to an existing dataset";
inline constexpr const char* unknown_target_id_refusal = "Could not determine target dataset id";
inline constexpr const char* unique_dataset_refusal = "Cannot push to a unique dataset";
inline constexpr const char* push_uncommitted_refusal = "Cannot push a dataset with uncommitted changes";
inline constexpr const char* pull_uncommitted_refusal = "Cannot pull into a dataset with uncommitted changes";

namespace impl {

// A commit file that the target lacks, with the branch directory it lies in
// and its name inside that directory.
struct pushed_commit_file {
    storage::resource_meta entry;
    std::string branch;
    std::string file_name;
};

// A path of the commit log: longer than 12 characters and starting with
// "_morvenic_log".
bool is_log_path(std::string_view path) noexcept;

// The source entries whose path the target lacks, in ascending byte order of
// path. Sizes, times and ETags take no part. Both lists are sorted here.
std::vector<storage::resource_meta> missing_files(storage::meta_list source, storage::meta_list target);

// The missing log entries that are commit files of a named branch, from the
// greatest path to the smallest.
std::vector<pushed_commit_file> select_pushed_commit_files(const std::vector<storage::resource_meta>& missing);

// The commit id in a pushed path, read after every '\' became '/'.
std::uint32_t pushed_commit_id(std::string_view path);

// The id set by the last set-id operation of the snapshot's commits.
std::optional<std::string> last_set_id(const morvlog::snapshot& meta);

} // namespace impl

} // namespace morvenic
