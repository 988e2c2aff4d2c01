/*
 * Turns a list of findings into text in passes over the same list: one counts the levels, then one
 * per section that has issues picks out its own. The order within a section is therefore the
 * list's order.
 */
#include "morvenic/container/integrity_report.hpp"

namespace morvenic::impl {

namespace {

void append_issues(std::string& out, std::span<const integrity_issue> issues, std::int32_t level)
{
    for (const auto& issue : issues) {
        if (issue.level != level) {
            continue;
        }
        out += "  [";
        out += issue.code;
        out += "] ";
        out += issue.message;
        if (!issue.details.empty()) {
            out += "\n    Details: ";
            out += issue.details;
        }
        out += '\n';
    }
}

} // namespace

std::string print_integrity_report(std::span<const integrity_issue> issues)
{
    // Tests the list, not the counts: a list with only other levels still gets the title and a
    // summary of 0 errors and 0 warnings.
    if (issues.empty()) {
        return "No integrity issues found.";
    }
    std::size_t errors = 0;
    std::size_t warnings = 0;
    for (const auto& issue : issues) {
        errors += issue.level == integrity_issue::error ? 1 : 0;
        warnings += issue.level == integrity_issue::warning ? 1 : 0;
    }
    std::string out = "Dataset Integrity Report\n========================\n\n";
    out += "Summary: " + std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n\n";
    if (errors > 0) {
        out += "ERRORS:\n-------\n";
        append_issues(out, issues, integrity_issue::error);
        // Parts the two sections; a report with errors alone ends in this blank line.
        out += '\n';
    }
    if (warnings > 0) {
        out += "WARNINGS:\n---------\n";
        append_issues(out, issues, integrity_issue::warning);
    }
    return out;
}

} // namespace morvenic::impl
