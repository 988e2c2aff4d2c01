#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The resolved raw snapshot that assembling the installed state's files with
// `listed` (the files of ids from `relisted` on, in path order; `relisted`
// being the installed state's last id) gives, made from the installed state
// and the new files alone: the installed commits, their marks and their
// resolution are kept, and only the new commits are chained and appended.
// Null whenever that shortcut could differ from an assembly of every file,
// and the caller assembles them: the branch has a base or merge sources or
// is the meta branch, a compaction is in flight, the files of `relisted` are
// not the installed ones (a range file written since), or a new file is
// anything but a plain commit (a range file, a marker, a revert).
std::shared_ptr<raw_snapshot> extend_installed_raw_snapshot(const std::shared_ptr<branch>& owner,
                                                            const raw_snapshot& installed, std::uint32_t relisted,
                                                            std::span<const commit_file> listed);

} // namespace morvlog::impl
