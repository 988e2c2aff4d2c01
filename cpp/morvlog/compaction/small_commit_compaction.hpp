#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The small commits at the tail of the branch's installed raw snapshot;
// unknown without one, while a compaction is in flight in it, or when a
// file's size is not recorded.
struct small_commit_tally {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool known = false;
};
small_commit_tally trailing_small_commit_tally(const branch& owner);

// Whether a run of `count` small files of `bytes` bytes is folded.
bool run_calls_for_fold(std::uint64_t count, std::uint64_t bytes) noexcept;

// After a small commit's file `written` is stored and installed: folds the
// branch's trailing small commits into a level-0 range file when they have
// outgrown the thresholds (always, with `force`), then lets full levels
// cascade. Yields the file that stands for the new commit afterwards: the
// range file that absorbed it, or `written`.
async::promise<commit_file> compact_after_small_commit(std::shared_ptr<commit_files_manager> manager,
                                                       std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                                       bool force, commit_file written);

// Before a commit that is not small settles on the branch (its id claimed as
// `claimed`): folds the run of small commits below it when it holds at
// least two, so that the run stays foldable behind the new commit.
async::promise<void> compact_before_large_commit(std::shared_ptr<commit_files_manager> manager,
                                                 std::shared_ptr<branch> owner, std::optional<compactor> callback,
                                                 commit_file claimed);

} // namespace morvlog::impl
