/*
 * Builds the report in one string: a header with the issue count, which stands alone when there
 * are no issues, then a line for each.
 */
#include "morvenic/integrity_report.hpp"

namespace morvenic::impl {

std::string print_integrity_report(std::span<const integrity_issue> issues)
{
    std::string out = "Integrity report (" + std::to_string(issues.size()) + " issue(s)):";
    for (const auto& issue : issues) {
        // Any level other than error prints as a warning.
        out += issue.level == integrity_issue::error ? "\n[ERROR] " : "\n[WARNING] ";
        out += issue.code;
        out += ": ";
        out += issue.message;
        if (!issue.details.empty()) {
            out += " (" + issue.details + ")";
        }
    }
    return out;
}

} // namespace morvenic::impl
