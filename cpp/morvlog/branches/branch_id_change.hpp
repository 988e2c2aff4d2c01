#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog::impl {

// One line of a meta commit: its parsed object and its text.
struct meta_record {
    icm::json value;
    std::string line;
};
using meta_commit = std::vector<meta_record>;

// The lines of a meta commit's plain content, in order; blank lines skipped.
meta_commit parse_meta_commit(std::string_view plain);

// The rebinding of a branch name to a new id. `files[i]` is the stored file
// of `commits[i]`.
struct branch_id_swap {
    std::shared_ptr<storage::writer> writer;
    std::string name;
    std::string current_id;
    std::string new_id;
    std::vector<commit_file> files;
};

// Checks that the name is bound to `current_id` (or already to `new_id`, as
// a change that failed part-way leaves it), has no parent and no live
// child branch (throwing `branch_not_found_exception`, std::runtime_error,
// `branch_has_parent_exception` or `branch_has_children_exception` before
// anything is written), then rewrites in place every commit that names
// either id, the current id replaced by the new one. All writes start at
// once; the promise fails when any of them fails.
async::promise<void> swap_branch_id(const branch_id_swap& request, const std::vector<meta_commit>& commits);

// With the redis cache, refreshes the commit index of the meta branch from a
// storage listing, so that other processes see the rewritten files' new
// sizes and times. Nothing without the cache.
async::promise<void> republish_meta_listing(std::shared_ptr<storage::reader> reader);

} // namespace morvlog::impl
