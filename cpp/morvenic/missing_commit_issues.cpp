/*
 * Turns gaps in a branch's commit ids into integrity issues and merges them into a report that may
 * already hold some. The commit files named by the snapshot are collected, each id found missing
 * among them becomes one error, and the merge compares every error with the report first. Checking
 * the same snapshot twice against one report therefore adds and logs nothing the second time.
 */
#include "morvenic/missing_commit_issues.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "morvlog/missing_commits.hpp"

namespace morvenic::impl {

namespace {

// Holes are listed one by one; a log whose ids jump by millions is damaged
// beyond what a per-commit list helps with.
constexpr std::size_t listed_holes_limit = 10000;

} // namespace

std::vector<integrity_issue> missing_commit_issues(const morvlog::snapshot& snapshot)
{
    std::vector<integrity_issue> issues;
    if (!snapshot.raw || !snapshot.owner) {
        return issues;
    }
    std::vector<morvlog::commit_file> files;
    files.reserve(snapshot.raw->commits.size());
    for (const auto& c : snapshot.raw->commits) {
        if (c->file) {
            files.push_back(*c->file);
        }
    }
    const auto& branch = snapshot.owner->name();
    for (const auto id : morvlog::missing_commit_ids(files, listed_holes_limit)) {
        issues.push_back({integrity_issue::error, "missing_commit",
                          fmt::format("Commit {} of branch {} is missing", id, branch),
                          fmt::format("commit_id: {}", id)});
    }
    return issues;
}

void add_missing_commit_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot)
{
    for (auto& issue : missing_commit_issues(snapshot)) {
        // The message carries the commit id and the branch name, so the same id missing on two
        // branches makes two issues.
        const bool known = std::any_of(report.begin(), report.end(), [&](const integrity_issue& held) {
            return held.code == issue.code && held.message == issue.message;
        });
        if (known) {
            continue;
        }
        // Logged before the move below takes the message away.
        base::log_warning("morvenic", "{}", issue.message);
        report.push_back(std::move(issue));
    }
}

} // namespace morvenic::impl
