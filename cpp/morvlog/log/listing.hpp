#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvlog {

// Every commit file of the branch except kind `r`, ordered by path. Read
// through the redis cache, only ids below the branch's next base (when that
// is known and above 1); read from storage, every id, those at or above the
// counter included (see `list_branch_commit_files`).
async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id);

// A branch's commit files as `list_commit_files` gives them, and those of
// them whose id is at or above the branch's counter as storage holds it
// after the listing. No claim hands such an id out before the counter
// passes it, so either the counter is damaged or a copy of the files into
// this location stopped or is still running. They stay in `files`: the
// commits they hold are stored and whole.
struct branch_commit_files {
    std::vector<commit_file> files;
    std::vector<commit_file> above_counter;
    // The counter's value; 0 when it is absent or unreadable.
    std::uint32_t counter = 0;
};
async::promise<branch_commit_files> list_branch_commit_files(std::shared_ptr<storage::reader> reader,
                                                             std::string branch_id);

// The whole stored object of a listed commit file; a file that vanished
// since the listing fails with `version_not_found_exception`.
async::promise<base::read_buffer> download_commit_file(const std::shared_ptr<storage::reader>& reader,
                                                       const commit_file& file);

// Whether the `_meta` branch's first commit file is stored, under its plain
// name or, for a first commit of 512 bytes or more, under its ".jsonl.lz4"
// name: either one tells that a log exists at the reader's location.
async::promise<bool> first_commit_exists(const std::shared_ptr<storage::reader>& reader);

namespace impl {

// Every folder or key-prefix read of the log is retried: 100 attempts within
// 30 s, 25 to 1000 ms apart with full jitter.
async::promise<storage::meta_list> list_folder_with_retry(std::shared_ptr<storage::reader> reader, std::string path);

// Whether `url` names a local directory, whose listings carry paths
// relative to the reader's root.
bool is_local_folder(std::string_view url) noexcept;

// The entries of `path` whose path is strictly greater than `start_key`,
// retried as `list_folder_with_retry` is.
async::promise<storage::meta_list> list_folder_past_with_retry(std::shared_ptr<storage::reader> reader,
                                                               std::string path, std::string start_key);

// The listed objects directly in `folder` that carry a well-formed commit
// file name, in listing order, with sizes and times. Other names, and names
// of other folders that a key-prefix listing returns, are left out.
std::vector<commit_file> commit_files_from_listing(const storage::meta_list& listed, std::string_view folder);

// The commit files in `folder`, every kind kept, ordered by path.
async::promise<std::vector<commit_file>> list_folder_commit_files(std::shared_ptr<storage::reader> reader,
                                                                  std::string folder);

// Ids in [from, to), kind `r` left out, ordered by path. Cloud object stores
// read only the keys that share the range's digit prefix.
async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id, std::uint32_t from, std::uint32_t to);

// The same ids as storage holds them now, from one listing: neither the
// commit index nor a retry, whose later attempts run on the main queue,
// which the commit of a query's own result never waits for.
async::promise<std::vector<commit_file>> list_stored_commit_files_once(std::shared_ptr<storage::reader> reader,
                                                                       std::string branch_id, std::uint32_t from,
                                                                       std::uint32_t to);

// See `morvlog::list_commit_files`.
async::promise<std::vector<commit_file>> list_all_commit_files(std::shared_ptr<storage::reader> reader,
                                                               std::string branch_id);

// Files whose stem sorts before `bound` (and equal to it when `inclusive`),
// kind `r` left out.
async::promise<std::vector<commit_file>> list_commit_files_until(std::shared_ptr<storage::reader> reader,
                                                                 std::string branch_id, std::string bound,
                                                                 bool inclusive);

void drop_kind_r_files(std::vector<commit_file>& files);
void keep_commit_ids_in_range(std::vector<commit_file>& files, std::uint32_t from, std::uint32_t to);
// Stable sort by the whole path, a proper prefix first.
void sort_by_path(std::vector<commit_file>& files);

// s3, gs, gcs, gcp, azure and az roots list by plain key prefix.
bool is_cloud_object_store(std::string_view root_url) noexcept;
// The common leading digits of the 10-digit forms of `from` and `to - 1`.
std::string digit_prefix(std::uint32_t from, std::uint32_t to);

} // namespace impl

} // namespace morvlog
