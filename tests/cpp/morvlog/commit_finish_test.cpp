/*
 * Checks what a commit does around storing its file: waiting for lower ids to settle, releasing
 * the guard on a file, and installing the new state for later loads. The predecessor_wait tests
 * feed hand-made file names and installed states to the checks, then run the real wait against a
 * memory store. The commit_guard test counts removals through a forwarding writer. The
 * stored_commits fixture gives each test a log on a fresh memory store, and main_ carries the
 * installed state from one commit to the next. Loads that must start cold make their own log and
 * branch over the same writer.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "icm/exception.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_guard.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"
#include "support/predecessor_give_ups.hpp"

namespace {

using morvlog::commit_file;
using morvlog_test::add_block;
using morvlog_test::await;

// Every path lies in the folder of b1 and both numbers are 1, so a row's answer can depend on the
// names alone. A stem holds ten digits of id, a kind letter and eight hex digits.
std::vector<commit_file> files_of(std::initializer_list<const char*> stems)
{
    std::vector<commit_file> out;
    for (const char* s : stems) {
        out.push_back(commit_file{std::string("_morvenic_log/b1/") + s + ".jsonl", 1, 1});
    }
    return out;
}

std::vector<commit_file> files_of_list(const std::vector<const char*>& stems)
{
    std::vector<commit_file> out;
    for (const char* s : stems) {
        out.push_back(commit_file{std::string("_morvenic_log/b1/") + s + ".jsonl", 1, 1});
    }
    return out;
}

TEST(predecessor_wait, which_listings_settle_a_base)
{
    struct row {
        std::vector<commit_file> files;
        std::uint32_t base;
        bool present;
    };
    // For base 9 with a range file at id 6, only 7 and 8 still need files: the third row has both,
    // the fourth lacks 7. The u row settles 4 and leaves nothing to find below 5, while an empty
    // listing leaves 1 and 2 open for base 3.
    const row rows[] = {
        {files_of({"0000000001c00000000", "0000000002c00000000", "0000000003c00000000", "0000000004c00000000"}), 5,
         true},
        {files_of({"0000000001c00000000", "0000000002c00000000", "0000000004c00000000"}), 5, false},
        // A range file settles every id up to its own.
        {files_of({"0000000006o00000003", "0000000007m00000000", "0000000008m00000000"}), 9, true},
        {files_of({"0000000006o00000003", "0000000008m00000000"}), 9, false},
        {files_of({"0000000004u00000000"}), 5, true},
        {files_of({"0000000001c00000000", "0000000001o00000001"}), 2, true},
        {{}, 3, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(morvlog::impl::predecessors_present(rows[i].files, rows[i].base), rows[i].present) << i;
    }
}

// The installed state answers without a listing when it holds a file for
// every id below the base; the virtual first commit has no file.
TEST(predecessor_wait, which_installed_states_settle_a_base)
{
    struct row {
        std::vector<const char*> stems;
        bool virtual_first;
        std::uint32_t base;
        bool present;
    };
    // The first row holds 1 to 3 for base 4, the second lacks 2. A file above the base cannot fill
    // a gap: with 4u and 9c, id 5 is still open for base 6. For the base of 4'000'000'000 only id
    // 1 is there, so the answer is false however far the base lies from the state.
    const row rows[] = {
        {{"0000000001c00000000", "0000000002c00000000", "0000000003c00000000"}, true, 4, true},
        {{"0000000001c00000000", "0000000003c00000000"}, true, 4, false},
        {{"0000000001c00000000", "0000000002c00000000"}, false, 4, false},
        // The same id twice does not stand for a missing one.
        {{"0000000001c00000000", "0000000002c00000000", "0000000002o00000001"}, false, 4, false},
        {{"0000000001c00000000", "0000000002c00000000", "0000000002o00000001", "0000000003c00000000"}, false, 4, true},
        // A range file settles every id up to its own; files at or above
        // the base do not count.
        {{"0000000006o00000003", "0000000007m00000000", "0000000008m00000000"}, false, 9, true},
        {{"0000000006o00000003", "0000000008m00000000", "0000000009m00000000"}, false, 9, false},
        {{"0000000004u00000000"}, false, 5, true},
        {{"0000000004u00000000", "0000000009c00000000"}, false, 6, false},
        {{"0000000001c00000000"}, false, 4'000'000'000u, false},
        // The last commit without a file: the state is not one a commit installed.
        {{}, true, 2, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        morvlog::branch owner("b1", "main", 0);
        auto raw = std::make_shared<morvlog::raw_snapshot>();
        if (rows[i].virtual_first) {
            raw->commits.push_back(std::make_shared<morvlog::commit>());
        }
        for (const auto& file : files_of_list(rows[i].stems)) {
            auto c = std::make_shared<morvlog::commit>();
            c->file = file;
            raw->commits.push_back(std::move(c));
        }
        owner.set_cached_raw_snapshot(raw);
        EXPECT_EQ(morvlog::impl::installed_predecessors_present(owner, rows[i].base), rows[i].present) << i;
    }
    // With no state installed the check answers false even for base 2, so id 1 is not taken as
    // stored without evidence.
    morvlog::branch empty("b1", "main", 0);
    EXPECT_FALSE(morvlog::impl::installed_predecessors_present(empty, 2));
}

// The wait ends by giving up and returning normally, so a lower id that never gets stored holds a
// commit up for a while but cannot block it for good.
TEST(predecessor_wait, a_missing_predecessor_delays_but_never_fails)
{
    auto store = std::make_shared<storage::memory_store>();
    auto writer = std::make_shared<storage::memory_writer>(store, "ds/");
    auto manager =
        std::make_shared<morvlog::commit_files_manager>(morvlog::commit_files_manager{writer, writer->get_reader()});
    await(writer->put("_morvenic_log/b1/0000000001c00000000.jsonl", base::read_buffer{}));
    test_support::predecessor_give_ups give_ups;
    await(morvlog::impl::wait_for_predecessors(manager, "b1", 2));
    EXPECT_EQ(give_ups.count(), 0);
    const auto start = std::chrono::steady_clock::now();
    // Id 2 is never stored, so base 3 cannot be settled. The wait has to last more than a second
    // before it gives up, and the count of 1 afterwards also shows that the wait for base 2 added
    // nothing.
    await(morvlog::impl::wait_for_predecessors(manager, "b1", 3));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(give_ups.count(), 1);
}

// A committer whose installed state holds the lower ids lists only from the
// state's lowest missing id on: ids below it that the store no longer lists
// are not waited for, ids from it on are.
TEST(predecessor_wait, only_the_ids_from_the_installed_states_first_gap_are_waited_for)
{
    struct row {
        const char* name;
        std::vector<const char*> installed;
        std::vector<const char*> stored;
        bool waits;
    };
    // The first gap decides what base 6 needs. In the first row the state holds 1 and 2, so 3 to 5
    // are needed and all are stored, though the store lists neither 1 nor 2. The second row lacks
    // 4. With 1 and 3 installed the gap is 2, so 2 must be stored as well. In the last row the gap
    // is 2 too, and the range file covers 2 to 4 next to the plain 5.
    const row rows[] = {
        {"the state ends below a stored run",
         {"0000000001c00000000", "0000000002c00000000"},
         {"0000000003c00000000", "0000000004c00000000", "0000000005c00000000"},
         false},
        {"the state ends below a run with a hole",
         {"0000000001c00000000", "0000000002c00000000"},
         {"0000000003c00000000", "0000000005c00000000"},
         true},
        {"an id the state misses is stored now",
         {"0000000001c00000000", "0000000003c00000000"},
         {"0000000002c00000000", "0000000003c00000000", "0000000004c00000000", "0000000005c00000000"},
         false},
        {"an id the state misses is still not stored",
         {"0000000001c00000000", "0000000003c00000000"},
         {"0000000003c00000000", "0000000004c00000000", "0000000005c00000000"},
         true},
        {"a range file settles the ids it folds",
         {"0000000001c00000000"},
         {"0000000004o00000002", "0000000005m00000000"},
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto store = std::make_shared<storage::memory_store>();
        auto writer = std::make_shared<storage::memory_writer>(store, "ds/");
        // A reader alone: the wait that gives up marks nothing.
        auto manager = std::make_shared<morvlog::commit_files_manager>(
            morvlog::commit_files_manager{nullptr, writer->get_reader()});
        for (const auto& f : files_of_list(r.stored)) {
            await(writer->put(f.path, base::read_buffer{}));
        }
        auto owner = std::make_shared<morvlog::branch>("b1", "main", 0);
        auto raw = std::make_shared<morvlog::raw_snapshot>();
        raw->commits.push_back(std::make_shared<morvlog::commit>());
        for (const auto& file : files_of_list(r.installed)) {
            auto c = std::make_shared<morvlog::commit>();
            c->file = file;
            raw->commits.push_back(std::move(c));
        }
        owner->set_cached_raw_snapshot(raw);
        test_support::predecessor_give_ups give_ups;
        const auto start = std::chrono::steady_clock::now();
        await(morvlog::impl::wait_for_predecessors(manager, owner, 6));
        if (r.waits) {
            EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        }
        EXPECT_EQ(give_ups.count(), r.waits ? 1 : 0);
    }
}

TEST(commit_guard, release_deletes_only_range_files)
{
    auto inner = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
    auto writer = std::make_shared<morvlog_test::forwarding_writer>(inner);
    struct row {
        const char* stem;
        bool deleted;
    };
    // The kind letter decides, not the hex field: the o file with hex 0 is removed like the q file
    // with hex 2, while the w file stays in place with that same 2.
    const row rows[] = {{"0000000003c00000000", false},
                        {"0000000003m00000000", false},
                        {"0000000005q00000002", true},
                        {"0000000005o00000000", true},
                        {"0000000004w00000002", false}};
    for (const auto& r : rows) {
        commit_file f{std::string("_morvenic_log/b1/") + r.stem + ".jsonl", 0, 0};
        await(inner->put(f.path, base::read_buffer{}));
        await(morvlog::commit_file_guard::release(morvlog::commit_file_guard(writer, f)));
        EXPECT_EQ(!await(inner->get_reader()->exists(f.path)), r.deleted) << r.stem;
    }
    // A range file that cannot be removed fails the release with its path.
    commit_file gone{"_morvenic_log/b1/0000000009p00000001.jsonl", 0, 0};
    // Nothing was stored under this path, so the removal fails and release must pass the error on
    // to its caller.
    try {
        await(morvlog::commit_file_guard::release(morvlog::commit_file_guard(writer, gone)));
        ADD_FAILURE() << "released";
    } catch (const storage::write_exception& e) {
        EXPECT_STREQ(e.what(), "Failed to remove file _morvenic_log/b1/0000000009p00000001.jsonl");
    }
    // A released guard does nothing when dropped.
    const int before = writer->remove_calls.load();
    {
        await(inner->put(gone.path, base::read_buffer{}));
        morvlog::commit_file_guard g(writer, gone);
        await(morvlog::commit_file_guard::release(std::move(g)));
        // The guard was moved into release, and the one left behind must be disarmed, because its
        // destructor still runs at the end of this block.
        EXPECT_FALSE(g.armed());
    }
    // One more call is the removal made by release. A second one would mean that the dropped guard
    // tried to delete the file again.
    EXPECT_EQ(writer->remove_calls.load(), before + 1);
}

class stored_commits : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        // The block given at creation takes no id on b1: the first commit_block after it still
        // gets id 1.
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::nullopt));
    }

    // Commits a single block through main_ and returns the stem of the new commit file, such as
    // 0000000001m00000000, which load_snapshot also takes as a version.
    std::string commit_block(std::int64_t n)
    {
        auto t = log_->begin_transaction(main_);
        t->operations.push_back(std::make_unique<add_block>(n));
        return await(log_->commit(t));
    }

    std::shared_ptr<storage::writer> writer_ =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_F(stored_commits, a_failure_after_the_file_is_stored_does_not_fail_the_commit)
{
    // Another writer's damaged commit 1: every full load of the branch fails.
    await(writer_->put("_morvenic_log/b1/0000000001c00000000.jsonl",
                       base::read_buffer::copy_of(std::string_view("not json\n"))));
    // The counter holds the next id to hand out. Setting it to 2 makes the commit below claim id 2
    // and leave the damaged file of id 1 in place.
    await(writer_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(2))));
    // The stem comes back although the branch cannot be loaded: once the file is stored the commit
    // counts, and an error here would invite the caller to commit the block twice.
    EXPECT_EQ(commit_block(5), "0000000002m00000000");
    EXPECT_TRUE(await(writer_->get_reader()->exists("_morvenic_log/b1/0000000002m00000000.jsonl")));
    EXPECT_THROW(await(log_->load_snapshot(main_)), icm::exception);
}

TEST_F(stored_commits, commits_are_parsed_once_and_shared_between_loads)
{
    commit_block(1);
    commit_block(2);
    auto fresh = std::make_shared<morvlog::morvlog>(writer_);
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    const auto first = await(fresh->load_snapshot(branch));
    ASSERT_EQ(first->commits.size(), 2u);
    commit_block(3);
    const auto second = await(fresh->load_snapshot(branch));
    ASSERT_EQ(second->commits.size(), 3u);
    // Shared pointers are compared, so these pass only if the second load reuses the very objects
    // of the first; equal contents would not do.
    EXPECT_EQ(second->commits[0], first->commits[0]);
    EXPECT_EQ(second->commits[1], first->commits[1]);
    EXPECT_EQ(static_cast<const add_block&>(*second->commits[2]->operations.at(0)).n(), 3);
    // An older version comes from the installed state.
    const auto old = await(fresh->load_snapshot(branch, std::string("0000000001m00000000")));
    ASSERT_EQ(old->commits.size(), 1u);
    EXPECT_EQ(old->commits[0], first->commits[0]);
}

TEST_F(stored_commits, a_covered_commit_whose_file_is_gone_names_the_version)
{
    commit_block(1);
    commit_block(2);
    // A range file for 1..2 stands for both commits; a full load leaves
    // them unread.
    const auto range = std::string("{\"commit\":{}}\n{\"addBlock\":{\"n\":12,\"pad\":\"\"}}\n");
    // The stem gives the range: hex field 1 is its first id and 2 its last. Its block 12 takes the
    // place of blocks 1 and 2.
    await(writer_->put("_morvenic_log/b1/0000000002o00000001.jsonl", base::read_buffer::copy_of(range)));
    auto fresh = std::make_shared<morvlog::morvlog>(writer_);
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    const auto now = await(fresh->load_snapshot(branch));
    ASSERT_EQ(now->commits.size(), 1u);
    EXPECT_EQ(now->commits[0]->stem, "0000000002o00000001");
    // The covered file is collected; the version before the range cannot be
    // rebuilt, now or later.
    await(writer_->remove("_morvenic_log/b1/0000000001m00000000.jsonl"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(morvlog_test::failure_text<morvlog::version_not_found_exception>(
                      fresh->load_snapshot(branch, std::string("0000000001m00000000"))),
                  "The version 0000000001m00000000 does not exist");
    }
}

} // namespace

namespace {

TEST_F(stored_commits, a_branch_sees_its_base_up_to_the_base_version)
{
    commit_block(1);
    commit_block(2);
    commit_block(3);
    auto dev =
        std::make_shared<morvlog::branch>("b2", "dev", 2, morvlog::branch::parent_link{main_, "0000000002m00000000"});
    // Ids are counted per branch: the first commit on dev gets id 1 even though main has used it.
    auto t = log_->begin_transaction(dev);
    t->operations.push_back(std::make_unique<add_block>(20));
    EXPECT_EQ(await(log_->commit(t)), "0000000001m00000000");
    const auto s = await(log_->load_snapshot(dev));
    // Blocks are gathered in commit order, so the comparison checks order as well as content:
    // main's 1 and 2 come first, then dev's own 20, and no 3, which lies past the base version.
    std::vector<std::int64_t> blocks;
    for (const auto& c : s->commits) {
        for (const auto& op : c->operations) {
            blocks.push_back(static_cast<const add_block&>(*op).n());
        }
    }
    EXPECT_EQ(blocks, (std::vector<std::int64_t>{1, 2, 20}));
    EXPECT_EQ(s->raw->commits.front()->message,
              std::optional<std::string>("Branch created from main at revision 0000000002m00000000"));
}

} // namespace

namespace {

TEST_F(stored_commits, a_commit_extends_the_installed_state_with_its_own_bytes)
{
    commit_block(1);
    const auto stem = commit_block(2);
    const auto installed = main_->cached_raw_snapshot();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, stem);
    const auto& last = *installed->commits.back();
    EXPECT_TRUE(last.is_parsed());
    ASSERT_EQ(last.operations.size(), 1u);
    EXPECT_EQ(static_cast<const add_block&>(*last.operations[0]).n(), 2);
    // The expected id is a constant, so it may not depend on anything that changes between runs,
    // such as the time of the commit.
    EXPECT_EQ(last.version_id, "0000000002v1e88a099");
    EXPECT_EQ(installed->visible_commits.size(), 2u);
}

} // namespace
