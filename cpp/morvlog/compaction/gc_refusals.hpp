#pragma once

// Why the commit-file garbage collection declines to let a compacted-range
// file retire the commit files it covers, and the list of such refusals a
// collection pass keeps for its report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvlog/commit/commit_file.hpp"

namespace morvlog {

// The codes a refusal carries, with the rule that attaches each.
enum class gc_refusal_reason : std::uint32_t {
    // The range file has no last-modified time or is inside the grace period.
    unsettled = 0,
    // The range's last commit id lies above the floor.
    inside_retro_window = 1,
    // A covered file's commit id is pinned.
    pinned_root = 2,
    // A covered file is a revert marker.
    revert_marker = 3,
    // A covered file's commit id is the anchor of a listed revert marker.
    revert_anchor = 4,
    // A covered file is a compaction still in flight.
    compaction_in_flight = 5,
    // The candidates would be every listed file of the branch.
    would_empty_branch = 6,
};

// "unsettled", "inside_retro_window", ... for codes 0 to 6; "unknown" for
// every other code. The texts are static.
std::string_view gc_refusal_reason_name(std::uint32_t code) noexcept;

// One refusal: the stem of the refused file (the range file, or the last
// listed file for `would_empty_branch`), the code, and the stem of the
// covered file that caused it (empty when no single file did).
struct gc_refusal {
    std::string refused_stem;
    std::int32_t reason = 0;
    std::string causing_stem;
};

// The refusals of one collection pass.
struct gc_refusal_list {
    std::vector<gc_refusal> records;
    std::int64_t count = 0;
};

// Appends a refusal with both stems cut to the 19 characters of a commit
// stem and counts it.
void gc_add_refusal(gc_refusal_list& list, const commit_file& refused, gc_refusal_reason reason,
                    const std::optional<commit_file>& causing = std::nullopt);

// "{name}@{refused stem}" per refusal, joined by ",".
std::string gc_refusals_text(const gc_refusal_list& list);

} // namespace morvlog
