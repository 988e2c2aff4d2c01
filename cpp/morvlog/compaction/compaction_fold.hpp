#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit_guard.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog::impl {

// A run of a raw snapshot's commits: the position of its first entry in
// `commits` and its length.
struct commit_run {
    std::size_t first = 0;
    std::size_t count = 0;
};

// A run is folded once it holds more than this many files, or its files more
// than `folded_run_bytes` bytes, and never with fewer than two files.
inline constexpr std::uint64_t folded_run_files = 63;
inline constexpr std::uint64_t folded_run_bytes = 0x3FFFF;
inline constexpr std::string_view small_compaction_message = "Small commit compaction";
inline constexpr std::int32_t folded_read_priority = std::numeric_limits<std::int32_t>::max();
// The highest level a fold writes; nothing folds level-4 files further.
inline constexpr int last_compaction_level = 4;

// Guards travel between steps through a shared block: a step that fails
// drops the block and so releases the guard in the background.
using shared_guard = std::shared_ptr<commit_file_guard>;

// What a fold carries from its decision to its range file.
struct compaction_request {
    std::shared_ptr<commit_files_manager> manager;
    std::shared_ptr<branch> owner;
    // The raw snapshot the decision was made on; it stays held while the run
    // is used.
    std::shared_ptr<raw_snapshot> decided;
    std::optional<compactor> callback;
    commit_run run;
    // The level of the files the run is made of: -1 for small commits.
    int source_level = -1;
};

// True when a fold must keep the commit as it is: a commit that other
// branches or reverts refer to by name, or a merge commit whose merged
// branch a load finds through its name.
bool keeps_commit(const branch& owner, const commit& c);

// The run of newest small commits of the raw snapshot (unprotected, kind
// `m`, with a file). Empty, positioned at the end, when the last commit does
// not qualify or its branch is gone.
commit_run trailing_small_commit_run(const raw_snapshot& raw);

// Removes the raw snapshot's stale markers, then creates, create-only, the
// empty in-flight marker named after its last commit (kind `o`, hex field 0)
// and yields its armed guard.
// `std::bad_optional_access` when that commit has no file.
async::promise<shared_guard> write_range_marker(const raw_snapshot& raw,
                                                const std::shared_ptr<storage::writer>& writer);

// With the marker written: waits for the commits below the run's end,
// reloads the branch, folds the run into one range file of the next level
// (level 0 for small commits) and releases the marker. Yields the range
// file, or the decided raw snapshot's last file when nothing was folded.
async::promise<commit_file> compact_under_marker(std::shared_ptr<compaction_request> request, shared_guard marker);

// For a range file: merges any level that now holds more than 63 files at
// the branch's tail into one file of the next level, cascading up to level
// 4. Yields the last file produced, or `file` itself.
async::promise<commit_file> resolve_range_file(std::shared_ptr<commit_files_manager> manager, commit_file file,
                                               std::shared_ptr<branch> owner, std::optional<compactor> callback);

} // namespace morvlog::impl
