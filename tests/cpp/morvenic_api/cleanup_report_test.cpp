/*
 * Checks the one-line text of a cleanup report built by hand, once in full and once by its opening
 * and deletion counts.
 */
#include <string>

#include <gtest/gtest.h>

#include "morvenic_api/cleanup/cleanup_report.hpp"

namespace {

TEST(cleanup_report, text_names_the_counts_a_reader_acts_on)
{
    morvenic_api::cleanup_report report;
    report.was_dry_run = true;
    report.total_objects = 12;
    report.live_datafiles = 7;
    report.orphan_count = 3;
    report.orphan_bytes = 4096;
    report.skipped_recent_count = 1;
    // Absent from the expected text, like live_log_dirs and sample_orphans, so the exact match
    // fails if they start to show.
    report.skipped_recent_bytes = 99;
    report.live_log_dirs = 5;
    report.sample_orphans.push_back("a/b.df");
    EXPECT_EQ(morvenic_api::cleanup_report_text(report),
              "CleanupReport(dry_run=True, total_objects=12, live_datafiles=7, orphan_count=3, orphan_bytes=4096, "
              "skipped_recent=1, deleted_count=0, deleted_bytes=0, delete_failures=0)");
}

TEST(cleanup_report, deleting_run_is_not_a_dry_run)
{
    // was_dry_run is left alone: the expected False rests on its default.
    morvenic_api::cleanup_report report;
    report.deleted_count = 2;
    report.deleted_bytes = -1;
    const auto text = morvenic_api::cleanup_report_text(report);
    // rfind from position 0 matches only at the start.
    EXPECT_EQ(text.rfind("CleanupReport(dry_run=False,", 0), 0u) << text;
    EXPECT_NE(text.find("deleted_count=2, deleted_bytes=-1,"), std::string::npos) << text;
}

} // namespace
