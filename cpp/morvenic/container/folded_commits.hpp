#pragma once

// The commits of a branch's state lined up with those of a later state in
// which range files stand for some of them: whether the later state holds
// what the earlier one did, operation for operation, with only the objects
// that hold the rows of some blocks changed, and what it holds past that.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvlog/commit/commit.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

class add_block_op;

// A block that a range file registers with other datafiles than the commit
// it stands for did: the same block of the same column, the same rows in
// as many datafiles, which now lie in another stored object.
struct moved_block {
    const add_block_op* held = nullptr;
    const add_block_op* moved = nullptr;
};

struct folded_commits {
    // The position in the later state's commits of the first commit that
    // stands for nothing the earlier state held.
    std::size_t added_from = 0;
    // In log order.
    std::vector<moved_block> moved;
    // The range file whose last operations stand for commits the earlier
    // state did not hold, and the position of the first of them; null when
    // every operation of the range files stands for one the earlier state
    // held.
    const morvlog::commit* tail = nullptr;
    std::size_t tail_from = 0;
};

// Lines `before` (the commits of a state) up with `after` (those of a
// later state of the same branch): commits stored in the same file stay,
// and a commit of `before` that `after` does not hold must be one that the
// next range file of `after` stands for (a file of the same folder whose id
// lies in the range the file's name gives, named in `covered` when that is
// given), with the operations of the commits it stands for first in its
// own, in their order. Each of them equals its counterpart (the same
// record), or registers the same block as it with its rows moved into
// another object. Nothing when they do not line up so: a revert, another
// branch, a compaction that rewrote or reordered what it folded.
[[nodiscard]] std::optional<folded_commits> fold_commits(std::span<const std::shared_ptr<const morvlog::commit>> before,
                                                         std::span<const std::shared_ptr<const morvlog::commit>> after,
                                                         const morvlog::shared_name_set* covered);

} // namespace morvenic::impl
