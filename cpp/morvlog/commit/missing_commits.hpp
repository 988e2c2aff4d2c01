#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_file.hpp"

namespace morvlog {

// The ids below the highest listed id of one branch's commit files that
// have no file of their own and that no compacted-range file (kinds o to t:
// from the id in its hex field up to its own id) or heavy file (kind u: every
// id up to its own) stands for, ascending. Such an id lost its commit: a
// claimed id that was never written carries an abandoned marker instead.
// At most `limit` ids are returned.
std::vector<std::uint32_t> missing_commit_ids(std::span<const commit_file> files, std::size_t limit);

// The same ids over the files of a snapshot's commits, read where they are
// (entries without a file are passed over).
std::vector<std::uint32_t> missing_commit_ids(const commit_list& commits, std::size_t limit);

} // namespace morvlog
