#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "morvlog/commit_file.hpp"
#include "storage/reader.hpp"

namespace morvlog {

// The commit files directly in the branch's directory, ordered by stem, with
// their sizes and last-modified times. Names that are not well-formed commit
// file names and revert markers (kind `r`) are left out.
async::promise<std::vector<commit_file>> list_commit_files(std::shared_ptr<storage::reader> reader,
                                                           std::string branch_id);

// The whole stored object of a listed commit file; a file that vanished
// since the listing fails with `version_not_found_exception`.
async::promise<base::read_buffer> download_commit_file(const std::shared_ptr<storage::reader>& reader,
                                                       const commit_file& file);

} // namespace morvlog
