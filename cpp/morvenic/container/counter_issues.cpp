/*
 * Turns the commit files that a snapshot lists above its branch counter into integrity errors and
 * merges them into a report. The list is built afresh from the snapshot on each call; the merge
 * then filters it against the current report and the one before.
 */
#include "morvenic/container/counter_issues.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/logger.hpp"

namespace morvenic::impl {

std::vector<integrity_issue> above_counter_issues(const morvlog::snapshot& snapshot)
{
    std::vector<integrity_issue> issues;
    // Without the raw listing or its branch there is nothing to compare, so the result is empty.
    if (!snapshot.raw || !snapshot.owner) {
        return issues;
    }
    const auto& branch = snapshot.owner->name();
    const auto counter = snapshot.raw->counter;
    for (const auto& file : snapshot.raw->above_counter) {
        issues.push_back({integrity_issue::error, "commit_above_counter",
                          fmt::format("Commit file {} of branch {} lies above its commit counter", file.path, branch),
                          fmt::format("commit_id: {}, counter: {}", file.commit_id(), counter)});
    }
    return issues;
}

void add_above_counter_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot,
                              const std::vector<integrity_issue>& previous)
{
    const auto holds = [](const std::vector<integrity_issue>& issues, const integrity_issue& issue) {
        return std::any_of(issues.begin(), issues.end(), [&](const integrity_issue& held) {
            // The text with the counter is not compared, so a counter that has moved does not make
            // the same file a new issue.
            return held.code == issue.code && held.message == issue.message;
        });
    };
    for (auto& issue : above_counter_issues(snapshot)) {
        if (holds(report, issue)) {
            continue;
        }
        if (!holds(previous, issue)) {
            base::log_warning("morvenic", "{}", issue.message);
        }
        // Added even when `previous` had it: only the warning is held back.
        report.push_back(std::move(issue));
    }
}

} // namespace morvenic::impl
