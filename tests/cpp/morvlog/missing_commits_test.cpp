#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/commit/missing_commits.hpp"

namespace {

using morvlog::commit_file;

std::vector<commit_file> files_of(std::initializer_list<const char*> stems)
{
    std::vector<commit_file> out;
    for (const char* s : stems) {
        out.push_back(commit_file{std::string("_morvenic_log/b1/") + s + ".jsonl", 1, 1});
    }
    return out;
}

TEST(missing_commits, are_the_ids_below_the_last_that_nothing_accounts_for)
{
    struct row {
        const char* name;
        std::vector<commit_file> files;
        std::vector<std::uint32_t> missing;
    };
    const row rows[] = {
        {"dense", files_of({"0000000001m00000000", "0000000002c00000000", "0000000003w00000001"}), {}},
        {"no files", {}, {}},
        {"a middle hole", files_of({"0000000001m00000000", "0000000002m00000000", "0000000004m00000000"}), {3}},
        {"holes at the start", files_of({"0000000003m00000000"}), {1, 2}},
        // A range file stands for the ids from its hex field up to its own.
        {"covered by a range", files_of({"0000000001m00000000", "0000000005o00000002"}), {}},
        {"below a range", files_of({"0000000005o00000003", "0000000006m00000000"}), {1, 2}},
        {"between ranges", files_of({"0000000003p00000001", "0000000009o00000006", "0000000010m00000000"}), {4, 5}},
        // A heavy file stands for every id up to its own.
        {"below a heavy file", files_of({"0000000004u00000000", "0000000006m00000000"}), {5}},
        {"an abandoned marker is a file", files_of({"0000000001m00000000", "0000000002c00000000"}), {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(morvlog::missing_commit_ids(r.files, 100), r.missing);
        // Read in place from a snapshot's commits, an entry without a file among them.
        morvlog::commit_list commits{std::make_shared<morvlog::commit>()};
        for (const auto& f : r.files) {
            auto c = std::make_shared<morvlog::commit>();
            c->file = f;
            commits.push_back(std::move(c));
        }
        EXPECT_EQ(morvlog::missing_commit_ids(commits, 100), r.missing);
    }
    // A jump of the ids by millions is listed up to the limit only.
    EXPECT_EQ(morvlog::missing_commit_ids(files_of({"4000000000m00000000"}), 3), (std::vector<std::uint32_t>{1, 2, 3}));
}

} // namespace
