/*
 * Checks that reverting a branch hides commits by adding a marker commit, not by removing files.
 * The fixture creates a log on either memory or local file storage, commits numbered blocks one at
 * a time, and reverts against a freshly loaded raw snapshot. Results are then read back from
 * storage: the newest file's name and header message, and the blocks that a newly opened log still
 * sees. The expectations rely on block numbers lining up with commit ids, so a marker, which takes
 * an id of its own, shifts the numbering of whatever follows it.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvlog/branches/branch_revert.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;
using morvlog_test::failure_text;

enum class provider { memory, local };

class branch_revert : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override { open_store("ds"); }

    // A new log in the folder `sub`.
    void open_store(const std::string& sub)
    {
        morvlog_test::install_registry();
        if (GetParam() == provider::memory) {
            // Each call gets a new memory store, so it starts empty whatever `sub` is.
            writer_ = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), sub + "/");
        } else {
            // All local logs of one test share the temporary directory, so only a different `sub`
            // keeps a second log apart from the first.
            writer_ = std::make_shared<storage::filesystem_writer>(dir_.root() + sub + "/");
        }
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::string("created")));
        main_ = std::make_shared<morvlog::branch>("b0", "main", 1);
    }

    // Both ends are included, and each commit is awaited before the next begins, so ids follow
    // block order. On a new branch, block n lands in commit n.
    void commit_blocks(std::int64_t from, std::int64_t to)
    {
        for (auto n = from; n <= to; ++n) {
            auto t = log_->begin_transaction(main_);
            t->operations.push_back(std::make_unique<add_block>(n));
            await(log_->commit(t));
        }
    }

    // Loaded anew on each call, so a revert is judged against the commits and markers stored so
    // far.
    std::shared_ptr<morvlog::raw_snapshot> raw() const
    {
        return await(morvlog::impl::load_raw_snapshot(log_->manager(), main_, std::nullopt));
    }

    // The promise is returned without being awaited, so a test can either await it or pass it to
    // failure_text.
    async::promise<void> revert(std::uint32_t target, std::optional<std::string> message = std::nullopt)
    {
        return log_->revert_branch(raw(), main_->id(), target, std::move(message));
    }

    // The blocks a fresh load of the branch sees, as a reopened log would.
    std::vector<std::int64_t> blocks() const
    {
        auto reopened = await(morvlog::morvlog::open(writer_->get_reader()));
        // A separate branch object and a reopened log keep anything held by log_ or main_ out of
        // the answer.
        auto fresh = std::make_shared<morvlog::branch>(main_->id(), main_->name(), 1);
        std::vector<std::int64_t> out;
        const auto loaded = await(reopened->load_snapshot(fresh));
        for (const auto& c : loaded->commits) {
            for (const auto& op : c->operations) {
                // The unchecked cast holds because these tests put nothing but add_block
                // operations on the branch.
                out.push_back(static_cast<const add_block&>(*op).n());
            }
        }
        return out;
    }

    std::string last_file_name() const
    {
        // Relies on the listing being in ascending id order, which makes the last entry the
        // newest.
        const auto files = await(morvlog::list_commit_files(writer_->get_reader(), main_->id()));
        return std::string(files.back().file_name());
    }

    // The message in the header of the newest commit file, which for a
    // marker is the file's only line.
    std::string last_message() const
    {
        const auto files = await(morvlog::list_commit_files(writer_->get_reader(), main_->id()));
        const auto& path = files.back().path;
        const auto plain = morvlog::decode_stored_commit(path, await(writer_->get_reader()->get(path, {}, {})));
        // The first newline must also be the last character, which proves the file has a single
        // line before it is parsed as one JSON value.
        EXPECT_EQ(plain.find('\n'), plain.size() - 1);
        return std::string(icm::json::parse(plain.substr(0, plain.size() - 1))["commit"]["message"].get_string());
    }

    // Declared first so that it is destroyed last, after the writer and log that use its path.
    morvlog_test::temp_dir dir_;
    std::shared_ptr<storage::writer> writer_;
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_;
};

TEST_P(branch_revert, a_marker_hides_the_commits_above_the_target)
{
    struct row {
        std::int64_t commits;
        std::uint32_t target;
        std::optional<std::string> message;
        // The marker's own id comes before the 'w' and the target after it: with five commits and
        // target 3, the marker takes id 6 and is named 0000000006w00000003.
        std::string marker;
        std::string expected_message;
        std::vector<std::int64_t> kept;
    };
    const std::vector<row> rows = {
        {5,
         3,
         std::nullopt,
         "0000000006w00000003.jsonl",
         "Revert commits from 0000000004m00000000 to 0000000005m00000000",
         {1, 2, 3}},
        {4, 3, std::nullopt, "0000000005w00000003.jsonl", "Revert commit 0000000004m00000000", {1, 2, 3}},
        {2,
         0,
         std::nullopt,
         "0000000003w00000000.jsonl",
         "Revert commits from 0000000001m00000000 to 0000000002m00000000",
         {}},
        {3, 1, std::string("back to one"), "0000000004w00000001.jsonl", "back to one", {1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.marker);
        // The first 19 characters are the marker name without its extension, which gives each row
        // a folder of its own.
        open_store(r.marker.substr(0, 19));
        commit_blocks(1, r.commits);
        await(revert(r.target, r.message));
        EXPECT_EQ(last_file_name(), r.marker);
        EXPECT_EQ(last_message(), r.expected_message);
        EXPECT_EQ(blocks(), r.kept);
    }
}

TEST_P(branch_revert, commits_after_a_revert_stay_visible_and_a_later_revert_goes_further_back)
{
    commit_blocks(1, 5);
    await(revert(3));
    // The marker took id 6, so block 7 goes into commit 7 and the two numbers still agree.
    commit_blocks(7, 7);
    EXPECT_EQ(blocks(), (std::vector<std::int64_t>{1, 2, 3, 7}));

    // Commit 4 is hidden now: it is no target any more.
    EXPECT_EQ(failure_text<morvlog::exception>(revert(4)),
              "revert_branch: target base 4 is not a live commit (already reverted, compacted, or unknown)");
    await(revert(1));
    // The range runs from just above the target to the newest live commit, so it spans 4 and 5,
    // already hidden, and the earlier marker 6.
    EXPECT_EQ(last_message(), "Revert commits from 0000000002m00000000 to 0000000007m00000000");
    EXPECT_EQ(blocks(), (std::vector<std::int64_t>{1}));
}

TEST_P(branch_revert, refusals_write_nothing)
{
    commit_blocks(1, 3);
    struct row {
        std::uint32_t target;
        std::string error;
    };
    const std::vector<row> rows = {
        {3, "revert_branch: nothing to revert above target base 3; target is already the live head"},
        {9, "revert_branch: target base 9 is not a live commit (already reverted, compacted, or unknown)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(failure_text<morvlog::exception>(revert(r.target)), r.error);
        EXPECT_EQ(last_file_name(), "0000000003m00000000.jsonl");
    }

    // Target 0 stands for the state before the first commit, so even an empty branch accepts it as
    // a target and refuses only because nothing lies above it.
    auto empty = std::make_shared<morvlog::branch>("b9", "empty", 1);
    auto nothing = await(morvlog::impl::load_raw_snapshot(log_->manager(), empty, std::nullopt));
    EXPECT_EQ(failure_text<morvlog::exception>(log_->revert_branch(nothing, "b9", 0, std::nullopt)),
              "revert_branch: nothing to revert above target base 0; target is already the live head");

    auto read_only = std::make_shared<morvlog::morvlog>(writer_->get_reader());
    // The snapshot comes from the writable log, so the refusal is that of revert_branch itself.
    EXPECT_EQ(failure_text<morvlog::read_only_exception>(read_only->revert_branch(raw(), main_->id(), 1, std::nullopt)),
              "Cannot perform 'revert_branch' operation in read-only mode");
    EXPECT_EQ(blocks(), (std::vector<std::int64_t>{1, 2, 3}));
}

// A revert while another thread keeps committing: commits claimed below the
// marker and above the target are hidden, those claimed after it stay.
TEST_P(branch_revert, a_revert_racing_commits_hides_exactly_the_commits_claimed_below_its_marker)
{
    constexpr std::int64_t total = 24;
    std::atomic<std::int64_t> committed{0};
    std::thread writer([&] {
        for (std::int64_t n = 1; n <= total; ++n) {
            auto t = log_->begin_transaction(main_);
            t->operations.push_back(std::make_unique<add_block>(n));
            await(log_->commit(t));
            // Stored only after the commit has completed, so a count of 3 means commits 1 to 3
            // exist.
            committed = n;
        }
    });
    // Guarantees at least one commit above target 2 before the snapshot is taken.
    while (committed.load() < 3) {
        std::this_thread::yield();
    }
    // The writer may add commits between this load and the marker's claim; those must be hidden
    // too, although the snapshot lacks them.
    const auto reverted = await(morvlog::impl::load_raw_snapshot(log_->manager(), main_, std::nullopt));
    await(log_->revert_branch(reverted, main_->id(), 2, std::nullopt));
    // All blocks must be committed before the files are listed and compared.
    writer.join();

    std::uint32_t marker = 0;
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), main_->id()));
    for (const auto& f : files) {
        if (f.kind() == 'w') {
            marker = f.commit_id();
        }
    }
    ASSERT_GT(marker, 3u);
    // Block n sits in commit n below the marker and in commit n + 1 above it.
    std::vector<std::int64_t> expected;
    for (std::int64_t n = 1; n <= total; ++n) {
        // With the marker at 10, block 9 is in commit 9 and block 10 in commit 11. Commits 3 to 9
        // are hidden, leaving blocks 1, 2 and 10 to 24. If the marker comes after every block,
        // only 1 and 2 remain.
        const auto id =
            static_cast<std::uint32_t>(n) < marker ? static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n) + 1;
        if (id <= 2 || id > marker) {
            expected.push_back(n);
        }
    }
    EXPECT_EQ(blocks(), expected);
}

INSTANTIATE_TEST_SUITE_P(providers, branch_revert, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

} // namespace
