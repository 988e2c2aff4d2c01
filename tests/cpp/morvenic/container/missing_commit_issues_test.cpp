// Which holes in a branch's commit ids the integrity report names: only
// those whose next stored commit is older than the abandoned-commit
// deadline, since a younger hole may still be filled by its writer or by an
// abandoned marker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/missing_commit_issues.hpp"
#include "morvlog/branch.hpp"
#include "morvlog/snapshot.hpp"

namespace {

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t now = 1'800'000'000 * second;

// A snapshot of "main" whose listed files have these ids, each stored
// `age` seconds before `now`.
std::shared_ptr<morvlog::snapshot> listed(const std::vector<std::pair<std::uint32_t, std::int64_t>>& files)
{
    auto s = std::make_shared<morvlog::snapshot>();
    s->owner = std::make_shared<morvlog::branch>("b0123", "main", 0);
    s->raw = std::make_shared<morvlog::raw_snapshot>();
    s->raw->commits.push_back(std::make_shared<morvlog::commit>());
    for (const auto& [id, age] : files) {
        auto c = std::make_shared<morvlog::commit>();
        auto file = morvlog::commit_file::make("b0123", id, 0, 'c');
        file.size = 40;
        file.last_modified = now - age * second;
        c->stem = std::string(file.stem());
        c->file = std::move(file);
        s->raw->commits.push_back(std::move(c));
    }
    return s;
}

std::vector<std::string> messages(const std::vector<morvenic::impl::integrity_issue>& issues)
{
    std::vector<std::string> out;
    for (const auto& issue : issues) {
        EXPECT_EQ(issue.code, "missing_commit");
        EXPECT_EQ(issue.level, morvenic::impl::integrity_issue::error);
        out.push_back(issue.message + " / " + issue.details);
    }
    return out;
}

TEST(missing_commit_issues, name_only_holes_older_than_the_deadline)
{
    const auto deadline_s =
        std::chrono::duration_cast<std::chrono::seconds>(morvenic::impl::abandoned_commit_deadline).count();
    struct row {
        std::string label;
        std::vector<std::pair<std::uint32_t, std::int64_t>> files;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        {"no_hole", {{1, 60}, {2, 60}, {3, 0}}, {}},
        // Another writer claimed 2 and has not stored it yet.
        {"young_hole", {{1, 60}, {3, 1}}, {}},
        {"hole_at_the_deadline", {{1, 60}, {3, deadline_s}}, {"Commit 2 of branch main is missing / commit_id: 2"}},
        {"old_hole", {{1, 60}, {3, 30}}, {"Commit 2 of branch main is missing / commit_id: 2"}},
        // Each hole is judged by the commit right above it.
        {"old_and_young_holes",
         {{1, 60}, {3, 30}, {4, 30}, {6, 1}},
         {"Commit 2 of branch main is missing / commit_id: 2"}},
        {"two_old_holes_below_one_commit",
         {{1, 60}, {4, 30}},
         {"Commit 2 of branch main is missing / commit_id: 2", "Commit 3 of branch main is missing / commit_id: 3"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(messages(morvenic::impl::missing_commit_issues(*listed(r.files), now)), r.expected);
    }
}

} // namespace
