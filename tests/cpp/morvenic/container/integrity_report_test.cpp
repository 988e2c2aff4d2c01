/*
 * Pins the exact text that print_integrity_report makes of a list of issues. One table pairs issue
 * lists with complete expected strings, and a loop prints each list and compares the whole result,
 * so a changed space, heading or newline fails. The issue constants are shared by the rows, and
 * their messages are written out again in the expected strings, so the two have to change
 * together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/integrity_report.hpp"

namespace {

using morvenic::impl::integrity_issue;
using morvenic::impl::print_integrity_report;

const integrity_issue gap{integrity_issue::error, "discontinuous_index_data",
                          "Index data blocks are not contiguous. Missing blocks detected",
                          "expected_row_id: 100, actual_row_id: 250"};
// Empty details: the expected texts show this issue without a "Details:" line, not with a blank
// one.
const integrity_issue dropped{integrity_issue::warning, "reverted_reference",
                              "Dropped an op referencing a column removed by a revert", ""};
const integrity_issue lost{integrity_issue::error, "missing_commit", "Commit 3 of branch main is missing",
                           "commit_id: 3"};
const integrity_issue repeated{integrity_issue::warning, "duplicate_index_data",
                               "Index data for the range was already added. Ignoring the new index data", "row_id: 7"};

TEST(integrity_report, prints_the_fixed_report_text)
{
    // Opens each expected text except that of the empty list, which is a single sentence with no
    // title and no closing newline.
    const std::string head = "Dataset Integrity Report\n========================\n\n";
    struct row {
        const char* name;
        std::vector<integrity_issue> issues;
        std::string text;
    };
    // A section without issues loses its heading, while the summary still counts it as 0. The
    // errors section closes with a blank line even when no warnings follow, so "only an error"
    // ends in two newlines; the warnings section ends right after its last issue, with one.
    const row rows[] = {
        {"empty", {}, "No integrity issues found."},
        {"an error and a warning",
         {gap, dropped},
         head + "Summary: 1 error(s), 1 warning(s)\n\n"
                "ERRORS:\n-------\n"
                "  [discontinuous_index_data] Index data blocks are not contiguous. Missing blocks detected\n"
                "    Details: expected_row_id: 100, actual_row_id: 250\n\n"
                "WARNINGS:\n---------\n"
                "  [reverted_reference] Dropped an op referencing a column removed by a revert\n"},
        {"only a warning",
         {dropped},
         head + "Summary: 0 error(s), 1 warning(s)\n\n"
                "WARNINGS:\n---------\n"
                "  [reverted_reference] Dropped an op referencing a column removed by a revert\n"},
        {"only an error",
         {lost},
         head + "Summary: 1 error(s), 0 warning(s)\n\n"
                "ERRORS:\n-------\n"
                "  [missing_commit] Commit 3 of branch main is missing\n"
                "    Details: commit_id: 3\n\n"},
        // Each section keeps the list order of its own level; other levels
        // are neither counted nor listed.
        {"interleaved",
         {repeated, lost, integrity_issue{7, "odd", "not listed", ""}, dropped, gap},
         head + "Summary: 2 error(s), 2 warning(s)\n\n"
                "ERRORS:\n-------\n"
                "  [missing_commit] Commit 3 of branch main is missing\n"
                "    Details: commit_id: 3\n"
                "  [discontinuous_index_data] Index data blocks are not contiguous. Missing blocks detected\n"
                "    Details: expected_row_id: 100, actual_row_id: 250\n\n"
                "WARNINGS:\n---------\n"
                "  [duplicate_index_data] Index data for the range was already added. Ignoring the new index data\n"
                "    Details: row_id: 7\n"
                "  [reverted_reference] Dropped an op referencing a column removed by a revert\n"},
    };
    for (const auto& r : rows) {
        // The rows share one EXPECT_EQ, so the trace is what tells which of them failed.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(print_integrity_report(r.issues), r.text);
    }
}

} // namespace
