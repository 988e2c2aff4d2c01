#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/log/operation.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic::impl {

// A release number: major, minor, patch, compared in that order.
struct release_version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    friend auto operator<=>(const release_version&, const release_version&) = default;
};

// The first release whose commits need no repair.
inline constexpr std::string_view first_compatible_release = "4.2.2";

// Reads "major.minor.patch": each number from the characters of its part,
// value * 10 + (character - '0'), without validating them. An empty text is
// 0.0.0; a missing part reads as 0 ("4.2" is 4.2.0). Characters after the
// second "." all belong to the patch. Numbers wrap modulo 2^32 instead of
// overflowing.
release_version parse_release(std::string_view text);

// Repairs the operation list of a commit written before 4.2.2, in place:
// drops the block additions without data files, then orders the rest as
// other kinds, block additions, data updates, row deletions, index blocks,
// each group in its original order. A null slot counts as another kind.
void fix_commit_operations(std::vector<morvlog::operation_ptr>& operations);

// Examines every commit of the snapshot once (shared commits included, across
// snapshots) and repairs those written before 4.2.2, on the general
// background queue; a snapshot with nothing to repair resolves at once, on
// the calling thread. Resolves to the same snapshot. An error of a repair
// fails the promise. A null snapshot resolves to null.
async::promise<std::shared_ptr<morvlog::snapshot>>
fix_backward_compatibility_issues(std::shared_ptr<morvlog::snapshot> snapshot);

} // namespace morvenic::impl
