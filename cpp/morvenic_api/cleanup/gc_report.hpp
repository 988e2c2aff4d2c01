#pragma once

// The mode, options and report of commit-file garbage collection: the
// records that the analysis, the arming and the collection of a branch's
// log folder share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvlog/commit/commit_file.hpp"

namespace morvenic_api {

// Read from MORVENIC_GC at every call, never cached.
enum class gc_mode : std::int32_t { off = 0, shadow = 1, collect = 2 };

// "shadow" -> shadow, "collect" or "on" -> collect, anything else (unset,
// another letter case, surrounding spaces) -> off.
gc_mode gc_mode_from_environment();
gc_mode gc_mode_from_text(const char* value) noexcept;
// "off", "shadow" or "collect".
std::string_view gc_mode_text(gc_mode mode) noexcept;

// One record passed by value to the analysis, the arming and the collection.
struct gc_options {
    // Lowest compaction level (0..4 for the kinds o p q s t) whose range
    // files may release commit files.
    std::int32_t min_compaction_level = 1;
    // Minimum age, by modification time, of a range file or an r-kind file.
    std::int64_t grace_seconds = 86400;
    // Commit ids below the head base that stay protected.
    std::int64_t retro_window = 0;
    // Never delete.
    bool dry_run = true;
};

// A range file with the commit files it releases (stem order) and the sum
// of their known sizes.
struct gc_range {
    morvlog::commit_file range;
    std::vector<morvlog::commit_file> covered;
    std::int64_t covered_bytes = 0;
};

// The same by stems.
struct gc_carrier_summary {
    std::string stem;
    std::vector<std::string> covered_stems;
    std::int64_t covered_bytes = 0;
};

// What an analysis found and a collection did. A plain value: shared while
// its operation runs, copied into the result.
struct gc_report {
    std::string branch;
    std::string mode;
    // Set only by the collection path.
    bool armed = false;
    bool was_dry_run = false;
    // Commit id of the newest non-r commit file.
    std::uint64_t head_base = 0;
    // Highest commit id among the non-r candidates.
    std::uint64_t floor_base = 0;
    std::int64_t listed = 0;
    std::int64_t carriers = 0;
    std::int64_t below_level = 0;
    std::int64_t candidate_files = 0;
    std::int64_t candidate_bytes = 0;
    std::int64_t roots = 0;
    std::int64_t refused = 0;
    std::int64_t reserves = 0;
    std::int64_t reserve_bytes = 0;
    std::int64_t unsettled_markers = 0;
    // 19-character stems, sorted, and the stored paths in the same order.
    std::vector<std::string> candidate_stems;
    std::vector<std::string> candidate_paths;
    std::vector<gc_carrier_summary> carrier_summaries;
    std::vector<gc_range> ranges;
    // The analysis stopped because a pinned version names no commit base.
    bool pinned_refusal = false;
    bool soft_deleted = false;
    bool claim_keys_evicted = false;
    std::int64_t deleted_count = 0;
    // Sum of the known sizes of the files whose removal succeeded.
    std::int64_t deleted_bytes = 0;
    std::int64_t delete_failures = 0;
};

// "GCReport(branch=..., mode=..., armed=True|False, ..., dry_run=True|False)".
std::string gc_report_text(const gc_report& report);

} // namespace morvenic_api
