#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog::impl {

// The resolved raw snapshot that assembling the installed state's files of
// ids below `from` with `listed` (the branch's files of ids from `from` on,
// in path order) gives, made from the installed state and `listed` alone.
// The installed commits before the first one that the new files can change
// (the first of an id from `from` on, or from the first id of a range file
// at or past it, new or installed) keep their version ids, their coverage
// and their place in the visible commits and the chain; only the commits
// from there on are chained, covered and collected again, so the work
// follows what was added, not the history. As that assembly would, it
// leaves out the installed markers of compactions in flight below `from`,
// and keeps the stale ones below it when `keep_stale_markers` is set. Null
// where the shortcut could differ from a whole assembly, and the caller
// assembles every file: the branch has a base or merge sources or is the
// meta branch, a revert marker lies among the commits assembled again, or a
// commit the installed state counted as covered there is not covered again.
std::shared_ptr<raw_snapshot> reassemble_installed_tail(const std::shared_ptr<branch>& owner,
                                                        const raw_snapshot& installed, std::uint32_t from,
                                                        std::vector<commit_file> listed, bool keep_stale_markers);

// Gives `cut`, the first `end` commits of the resolved `source`, the
// resolution a whole one would collect for them, from `source`'s: its
// covered and reverted names and the parts of its visible commits and chain
// that lie before `end`. Only while no range file or revert marker lies
// from `end` on, since those change what comes before them; false, leaving
// `cut` alone, otherwise.
bool resolve_cut_from(raw_snapshot& cut, const raw_snapshot& source, std::size_t end);

// Whether `c` is one of a resolved snapshot's visible commits (`in_chain`
// clear) or of its chain (set), as a branch without base and merge sources
// collects them.
bool collected(const raw_snapshot& raw, const commit& c, bool in_chain);

} // namespace morvlog::impl
