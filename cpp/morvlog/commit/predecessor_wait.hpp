#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "async/promise.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// How long a committer waits for the files of the ids below its own.
inline constexpr std::int64_t predecessor_wait_ms = 2000;

// True when the files (ids below `base`) leave no id below `base` missing;
// a compacted-range file (or kind `u`) settles every id up to its own.
bool predecessors_present(std::span<const commit_file> files, std::uint32_t base);

// Fulfilled once the commit files of every id below `base` are listed, or
// after the wait gave up (logged as a warning) and the ids still missing
// were marked as abandoned (with a writer); never fails.
async::promise<void> wait_for_predecessors(std::shared_ptr<commit_files_manager> manager, std::string branch_id,
                                           std::uint32_t base);

// The same for a branch whose installed state may already hold a file for
// every id below `base`: the folder is then not listed at all (files are
// only ever replaced by ranges that cover them, so what the state holds
// stays settled).
async::promise<void> wait_for_predecessors(std::shared_ptr<commit_files_manager> manager,
                                           const std::shared_ptr<branch>& owner, std::uint32_t base);

// Whether the installed state of `owner` holds a file for every id below
// `base`.
bool installed_predecessors_present(const branch& owner, std::uint32_t base);

} // namespace morvlog::impl
