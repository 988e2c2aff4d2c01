#include "morvenic/container/missing_commit_issues.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "morvlog/commit/missing_commits.hpp"

namespace morvenic::impl {

namespace {

// Holes are listed one by one; a log whose ids jump by millions is damaged
// beyond what a per-commit list helps with.
constexpr std::size_t listed_holes_limit = 10000;

} // namespace

std::vector<integrity_issue> missing_commit_issues(const morvlog::snapshot& snapshot, std::int64_t now_ns)
{
    std::vector<integrity_issue> issues;
    if (!snapshot.raw || !snapshot.owner) {
        return issues;
    }
    // The snapshot's id marks read the files as `missing_commit_ids` does,
    // and are moved on with each commit it is extended by: when they find
    // no id without a file, neither would the walk below, and a refresh of
    // a long history that has no holes does not copy its every file.
    if (const auto marks = morvlog::id_marks_of(*snapshot.raw); marks.lowest_unlisted > marks.highest) {
        return issues;
    }
    const auto& commits = snapshot.raw->commits;
    // Stored times by commit id: each hole is judged by the commit right above it.
    std::vector<std::pair<std::uint32_t, std::int64_t>> stored;
    stored.reserve(commits.size());
    for (const auto& c : commits) {
        if (c->file) {
            stored.emplace_back(c->file->commit_id(), c->file->last_modified.value_or(0));
        }
    }
    std::sort(stored.begin(), stored.end());
    const auto deadline_ns = std::chrono::nanoseconds(abandoned_commit_deadline).count();
    const auto& branch = snapshot.owner->name();
    for (const auto id : morvlog::missing_commit_ids(commits, listed_holes_limit)) {
        const auto next = std::upper_bound(stored.begin(), stored.end(),
                                           std::make_pair(id, std::numeric_limits<std::int64_t>::max()));
        if (next != stored.end() && now_ns - next->second < deadline_ns) {
            continue;
        }
        issues.push_back({integrity_issue::error, "missing_commit",
                          fmt::format("Commit {} of branch {} is missing", id, branch),
                          fmt::format("commit_id: {}", id)});
    }
    return issues;
}

void add_missing_commit_issues(std::vector<integrity_issue>& report, const morvlog::snapshot& snapshot,
                               const std::vector<integrity_issue>& previous)
{
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (auto& issue : missing_commit_issues(snapshot, now)) {
        const bool known = std::any_of(previous.begin(), previous.end(), [&](const integrity_issue& held) {
            return held.code == issue.code && held.message == issue.message;
        });
        if (!known) {
            base::log_warning("morvenic", "{}", issue.message);
        }
        report.push_back(std::move(issue));
    }
}

} // namespace morvenic::impl
