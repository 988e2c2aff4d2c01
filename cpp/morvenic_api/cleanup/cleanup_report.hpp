#pragma once

#include <cstdint>
#include <string>

#include "icm/vector.hpp"

namespace morvenic_api {

// How a cleanup of unreferenced datafiles runs.
struct cleanup_options {
    // Report only; delete nothing.
    bool dry_run = true;
    // Objects modified within this many seconds before the scan are never
    // orphans: writers still in flight may be about to reference them.
    std::int64_t min_age_seconds = 86400;
    // At most this many orphan paths go into the report.
    std::int64_t sample_limit = 50;
    // Run even when a tag pins a branch away from its head.
    bool force = false;
};

// What a cleanup of unreferenced datafiles found and did. A snapshot: it does
// not change after the cleanup returned it.
struct cleanup_report {
    std::int64_t live_datafiles = 0;
    std::int64_t live_log_dirs = 0;
    std::int64_t total_objects = 0;
    std::int64_t orphan_count = 0;
    std::int64_t orphan_bytes = 0;
    std::int64_t skipped_recent_count = 0;
    std::int64_t skipped_recent_bytes = 0;
    std::int64_t deleted_count = 0;
    std::int64_t deleted_bytes = 0;
    std::int64_t delete_failures = 0;
    // A few of the orphans' paths, up to the cleanup's sample limit.
    icm::vector<std::string> sample_orphans;
    bool was_dry_run = false;
};

// "CleanupReport(dry_run=True, total_objects=..., ...)": the counts a reader
// acts on; the log directories, skipped bytes and sample paths are left out.
std::string cleanup_report_text(const cleanup_report& report);

} // namespace morvenic_api
