/*
 * Writes a report's counts as one line shaped like a Python constructor call, which is why the
 * flag is spelled True or False instead of fmt's true and false.
 */
#include "morvenic_api/cleanup/cleanup_report.hpp"

#include <fmt/format.h>

namespace morvenic_api {

std::string cleanup_report_text(const cleanup_report& report)
{
    // Placeholders are filled by position, so the names in the text and the arguments must stay in
    // the same order.
    return fmt::format("CleanupReport(dry_run={}, total_objects={}, live_datafiles={}, orphan_count={}, "
                       "orphan_bytes={}, skipped_recent={}, deleted_count={}, deleted_bytes={}, "
                       "delete_failures={})",
                       report.was_dry_run ? "True" : "False", report.total_objects, report.live_datafiles,
                       report.orphan_count, report.orphan_bytes, report.skipped_recent_count, report.deleted_count,
                       report.deleted_bytes, report.delete_failures);
}

} // namespace morvenic_api
