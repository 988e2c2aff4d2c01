// Which holes in a branch's commit ids the integrity report names: only
// those whose next stored commit is older than the abandoned-commit
// deadline, since a younger hole may still be filled by its writer or by an
// abandoned marker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/missing_commit_issues.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/commit_id_marks.hpp"
#include "morvlog/snapshot/snapshot.hpp"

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

// A snapshot of "main" holding files of these stems, all stored a minute
// before `now`, with the id marks a refresh leaves on it: none (read by a
// walk), those of a walk, or those moved on file by file as each commit
// extends the installed state, walked again where a file may change an
// earlier answer.
enum class marks_kept { none, walked, extended };

std::shared_ptr<morvlog::snapshot> stored(const std::vector<std::string>& stems, marks_kept kept)
{
    auto s = std::make_shared<morvlog::snapshot>();
    s->owner = std::make_shared<morvlog::branch>("b0123", "main", 0);
    s->raw = std::make_shared<morvlog::raw_snapshot>();
    s->raw->commits.push_back(std::make_shared<morvlog::commit>());
    std::optional<morvlog::commit_id_marks> marks;
    if (kept == marks_kept::extended) {
        marks = morvlog::walk_commit_id_marks(s->raw->commits);
    }
    for (const auto& stem : stems) {
        auto c = std::make_shared<morvlog::commit>();
        morvlog::commit_file file{"_morvenic_log/b0123/" + stem + ".jsonl", 40, now - 60 * second};
        c->stem = stem;
        c->file = file;
        s->raw->commits.push_back(std::move(c));
        if (marks && !morvlog::extend_commit_id_marks(*marks, file)) {
            marks = morvlog::walk_commit_id_marks(s->raw->commits);
        }
    }
    if (kept == marks_kept::walked) {
        marks = morvlog::walk_commit_id_marks(s->raw->commits);
    }
    s->raw->id_marks = marks;
    return s;
}

TEST(missing_commit_issues, are_the_same_whatever_marks_the_snapshot_keeps)
{
    struct row {
        std::string label;
        std::vector<std::string> stems;
        std::vector<std::uint32_t> missing;
    };
    const std::vector<row> rows = {
        {"dense", {"0000000001m00000000", "0000000002c00000000", "0000000003m00000000"}, {}},
        {"a hole in the middle", {"0000000001m00000000", "0000000002m00000000", "0000000004m00000000"}, {3}},
        {"holes from the start", {"0000000003m00000000", "0000000004m00000000"}, {1, 2}},
        {"a hole then dense again",
         {"0000000001m00000000", "0000000003m00000000", "0000000004m00000000", "0000000005c00000000"},
         {2}},
        // A range file stands for the ids from its hex field up to its own.
        {"a hole a range file covers",
         {"0000000001m00000000", "0000000003m00000000", "0000000003o00000002", "0000000004m00000000"},
         {}},
        {"a hole below a range file",
         {"0000000001m00000000", "0000000004m00000000", "0000000005o00000004", "0000000006m00000000"},
         {2, 3}},
        // A heavy file stands for every id up to its own.
        {"holes a heavy file covers", {"0000000003m00000000", "0000000003u00000000", "0000000004m00000000"}, {}},
        {"a hole past a heavy file", {"0000000002u00000000", "0000000004m00000000"}, {3}},
        // A file stored late, below the highest, fills the hole.
        {"a late file fills the hole", {"0000000001m00000000", "0000000003m00000000", "0000000002m00000000"}, {}},
        {"a late file leaves a lower hole", {"0000000001m00000000", "0000000004m00000000", "0000000003m00000000"}, {2}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> expected;
        for (const auto id : r.missing) {
            expected.push_back("Commit " + std::to_string(id) +
                               " of branch main is missing / commit_id: " + std::to_string(id));
        }
        for (const auto kept : {marks_kept::none, marks_kept::walked, marks_kept::extended}) {
            SCOPED_TRACE(r.label + ", marks " + std::to_string(static_cast<int>(kept)));
            EXPECT_EQ(messages(morvenic::impl::missing_commit_issues(*stored(r.stems, kept), now)), expected);
        }
    }
}

} // namespace
