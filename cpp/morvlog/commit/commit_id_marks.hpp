#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_file.hpp"

namespace morvlog {

// What the commit ids of a snapshot's files tell about the ids they leave
// out. A snapshot keeps them from when it is made, and extending it by
// files past its last id moves them on from those files alone, so that the
// loads and commits that ask never walk the whole history.
struct commit_id_marks {
    // The highest id of a file; 0 without files.
    std::uint32_t highest = 0;
    // The lowest id from 1 on that no file stands for, reading each file as
    // `missing_commit_ids` does (a range file stands for its ids, a heavy
    // file for every id up to its own); past `highest` when none is missing.
    std::uint64_t lowest_unlisted = 1;
    // The lowest id from which every id up to `highest` has a file of its
    // own id.
    std::uint64_t dense_from = 1;
    // The highest id of a file that settles the ids below it (a range or
    // heavy file); 0 for none.
    std::uint32_t highest_settling = 0;

    friend bool operator==(const commit_id_marks&, const commit_id_marks&) = default;
};

// The marks of `commits` (entries without a file are passed over), from a
// walk over every one of them.
[[nodiscard]] commit_id_marks walk_commit_id_marks(std::span<const std::shared_ptr<commit>> commits);
[[nodiscard]] commit_id_marks walk_commit_id_marks(const commit_list& commits);

// Moves `marks` on by one file appended after the files they were made
// from. False, leaving `marks` as they were, when the file could change an
// earlier answer (an id below the highest, or a range or heavy file): the
// caller walks the commits instead.
[[nodiscard]] bool extend_commit_id_marks(commit_id_marks& marks, const commit_file& appended);

} // namespace morvlog
