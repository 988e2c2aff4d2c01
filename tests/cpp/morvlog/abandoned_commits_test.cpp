/*
 * Checks how a log recovers when a commit id has been claimed but no commit file appears under it.
 * A commit claims its id from a stored counter and then writes its file; a successor that misses a
 * lower id waits for it and in the end stores an "Abandoned commit" marker there. The tests leave
 * such holes by claiming without writing, by failing a check or a write, or by holding a write
 * back. They then look at waiting times, the count of waits given up, the file names and the
 * blocks in a loaded snapshot. Several logs over one store play the part of separate processes.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/commit/abandoned_commits.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "support/predecessor_give_ups.hpp"

namespace {

using morvlog::commit_file;
using morvlog_test::add_block;
using morvlog_test::await;
using clock_type = std::chrono::steady_clock;

// A stem starts with the id in ten digits, followed by a letter for the kind of file and eight
// more digits. The entries differ in their path alone; the two numbers after it are the same for
// each.
std::vector<commit_file> files_of(std::initializer_list<const char*> stems)
{
    std::vector<commit_file> out;
    for (const char* s : stems) {
        out.push_back(commit_file{std::string("_morvenic_log/b1/") + s + ".jsonl", 1, 1});
    }
    return out;
}

TEST(abandoned_commits, missing_predecessors_are_the_unlisted_ids_above_the_settled_bound)
{
    struct row {
        std::vector<commit_file> files;
        std::uint32_t base;
        std::vector<std::uint32_t> missing;
    };
    // The base is the id of the asking commit, so the candidates are 1 up to base - 1. In the
    // first row 1, 2 and 4 are listed, which leaves 3; with no files and base 3, both 1 and 2 are
    // missing. In the range row everything up to 6 is settled and 8 is listed, so 7 and 9 remain
    // below 10.
    const row rows[] = {
        {files_of({"0000000001c00000000", "0000000002m00000000", "0000000004c00000000"}), 5, {3}},
        {files_of({"0000000002m00000000"}), 6, {1, 3, 4, 5}},
        {{}, 3, {1, 2}},
        {files_of({"0000000001c00000000"}), 2, {}},
        // A range or heavy file settles every id up to its own.
        {files_of({"0000000006o00000003", "0000000008m00000000"}), 10, {7, 9}},
        {files_of({"0000000004u00000000"}), 6, {5}},
        // Two files of one id count once.
        {files_of({"0000000001c00000000", "0000000002c00000000", "0000000002m00000000"}), 4, {3}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(morvlog::impl::missing_predecessors(rows[i].files, rows[i].base), rows[i].missing);
    }
}

class abandoned_ids : public ::testing::Test {
protected:
    // Tests that loop over cases call this again after replacing inner_ and main_, which gives
    // each case an empty store and a new log.
    void SetUp() override
    {
        morvlog_test::install_registry();
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(0));
        // Creating the log with block 0 takes no commit id: the first commit after it gets id 1,
        // and block 0 does not appear in what blocks_of returns.
        log_ = await(morvlog::morvlog::create(inner_, std::move(ops), std::nullopt));
    }

    std::shared_ptr<morvlog::transaction> block_transaction(const std::shared_ptr<morvlog::morvlog>& log,
                                                            std::int64_t n, bool small = true)
    {
        auto t = log->begin_transaction(main_);
        // The flag decides the name of the commit file. A small commit is stored under an "m"
        // stem, an ordinary one under a "c" stem, which is also the form a marker uses.
        t->operations.push_back(std::make_unique<add_block>(n, "", !small));
        return t;
    }

    // Commits one block and returns how long the commit took.
    clock_type::duration timed_commit(std::int64_t n)
    {
        // Tests use the duration just as a lower bound that proves a wait took place. That no wait
        // took place is checked with the give-up count, which does not depend on the speed of the
        // machine.
        const auto start = clock_type::now();
        await(log_->commit(block_transaction(log_, n)));
        return clock_type::now() - start;
    }

    // Blocks come in the order of the commits and, within one, of its operations. A marker adds
    // none, so an abandoned id leaves no trace here.
    std::vector<std::int64_t> blocks_of(const morvlog::snapshot& s)
    {
        std::vector<std::int64_t> out;
        for (const auto& c : s.commits) {
            for (const auto& op : c->operations) {
                // The cast is unchecked and relies on the transactions of these tests holding
                // nothing but add_block operations.
                out.push_back(static_cast<const add_block&>(*op).n());
            }
        }
        return out;
    }

    // The message of every stored commit of the branch, in id order.
    std::vector<std::string> stored_messages()
    {
        // A new log has nothing loaded yet, so the messages come from storage and not from what
        // log_ remembers.
        auto fresh = std::make_shared<morvlog::morvlog>(inner_);
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        const auto s = await(fresh->load_snapshot(branch));
        std::vector<std::string> out;
        for (const auto& c : s->raw->commits) {
            // Commits without a file of their own are left out. With no id missing, index 1 is
            // therefore the commit of id 2.
            if (c->file) {
                out.push_back(c->message.value_or(""));
            }
        }
        return out;
    }

    std::vector<std::string> listed_stems()
    {
        std::vector<std::string> out;
        for (const auto& f : await(morvlog::list_commit_files(inner_->get_reader(), "b1"))) {
            out.emplace_back(f.stem());
        }
        return out;
    }

    // The one store behind all logs of a test. A test wraps it in a forwarding writer to disturb
    // one log while the others write to it directly.
    std::shared_ptr<storage::writer> inner_ =
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_F(abandoned_ids, a_commit_that_fails_after_its_claim_leaves_no_wait_behind)
{
    timed_commit(1);
    auto failing = block_transaction(log_, 2);
    // The check runs once the id has been claimed, so its refusal leaves id 2 taken with no commit
    // to store under it.
    failing->check_snapshot = [](const std::shared_ptr<morvlog::snapshot>&) {
        return async::make_error_promise<void>(std::make_exception_ptr(morvlog::exception("refused by the check")));
    };
    EXPECT_EQ(morvlog_test::failure_text<morvlog::exception>(log_->commit(failing)), "refused by the check");
    // Without the marker each of these commits would wait out the
    // predecessor wait (twice for an ordered one).
    test_support::predecessor_give_ups give_ups;
    for (int n = 3; n < 8; ++n) {
        timed_commit(n);
        EXPECT_EQ(give_ups.count(), 0) << n;
    }
    // Seven ids for six blocks: the refused commit's id 2 holds the marker, and block 3 follows
    // under id 3.
    EXPECT_EQ(stored_messages(), (std::vector<std::string>{"", "Abandoned commit", "", "", "", "", ""}));
    EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7}));
}

TEST_F(abandoned_ids, the_first_successor_of_a_dead_claimant_marks_its_id)
{
    timed_commit(1);
    // A writer claimed id 2 and died before it wrote anything.
    EXPECT_EQ(await(morvlog::claim_commit_base(inner_, "b1")), 2u);
    test_support::predecessor_give_ups give_ups;
    // This commit gets id 3, finds nothing under id 2 and waits more than a second before it marks
    // the id. The commits after it find the marker, so the count stays at 1.
    EXPECT_GT(timed_commit(3), std::chrono::milliseconds(1000));
    EXPECT_EQ(give_ups.count(), 1);
    for (int n = 4; n < 8; ++n) {
        timed_commit(n);
        EXPECT_EQ(give_ups.count(), 1) << n;
    }
    const auto stems = listed_stems();
    // Stops the test before stems[1] is read from a list that is too short.
    ASSERT_GE(stems.size(), 3u);
    EXPECT_EQ(stems[1], "0000000002c00000000");
    EXPECT_EQ(stored_messages()[1], "Abandoned commit");
    EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))), (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7}));
}

// A claimant whose commit-file write is held until a successor of another
// process has marked its id as abandoned. A small commit's file name differs
// from the marker's (found by listing after the write); a large one's is the
// marker's own (found by the create-only write).
TEST_F(abandoned_ids, a_slow_claimant_that_meets_a_marker_commits_again_under_a_new_id)
{
    for (const bool small : {true, false}) {
        SCOPED_TRACE(small ? "small commit" : "ordinary commit");
        inner_ = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
        main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        SetUp();
        auto slow_writer = std::make_shared<morvlog_test::forwarding_writer>(inner_);
        std::mutex held_mutex;
        std::vector<std::pair<std::string, base::read_buffer>> held;
        auto [release_handle, released] = async::make_promise_handle<void>();
        // Shared so that the detached thread below can own the promise it waits on after the
        // writer's callback has returned.
        auto released_shared = std::make_shared<async::promise<void>>(std::move(released));
        std::atomic<bool> holding{true};
        slow_writer->on_write_exclusive =
            [&, w = slow_writer.get()](const std::string& path,
                                       base::read_buffer data) -> async::promise<storage::resource_meta> {
            // The exchange lets exactly one commit file be held; the later write under a new id
            // goes straight through. The name is tested first, so that a write of some other file
            // does not use up the flag.
            if (!morvlog::is_commit_file_name(path) || !holding.exchange(false)) {
                return w->inner().write_exclusive(path, std::move(data));
            }
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            // Waiting here would block the committing thread, so a thread of its own waits for the
            // release while the caller gets a pending promise.
            std::thread([w, path, data = std::move(data), handle, released_shared]() mutable {
                await(std::move(*released_shared));
                // The whole result is forwarded, errors included, because the commit has to see
                // that the file already exists in order to claim again.
                w->inner()
                    .write_exclusive(path, std::move(data))
                    .then([handle](
                              async::result<storage::resource_meta>&& r) { async::forward_to(handle, std::move(r)); },
                          async::continuation_target::any_thread());
            }).detach();
            return std::move(result);
        };
        timed_commit(1);
        auto slow_log = std::make_shared<morvlog::morvlog>(slow_writer);
        auto slow = slow_log->commit(block_transaction(slow_log, 2, small));
        // Its claim is made and its write held before the successor claims.
        test_support::eventually([&] { return !holding; });
        // The outcome of the wait above is not used, so the flag itself is checked. Without a held
        // write the successor would meet no hole.
        ASSERT_FALSE(holding);
        // The successor waits for id 2, then marks it.
        const auto successor = timed_commit(3);
        EXPECT_GT(successor, std::chrono::milliseconds(1000));
        // Released only after the successor's commit has finished, so the marker is certain to be
        // in storage before the late write arrives.
        release_handle.set_value();
        const auto slow_stem = await(std::move(slow));
        // Id 1 went to block 1, id 2 to the marker and id 3 to the successor, so the second claim
        // gives 4.
        EXPECT_EQ(slow_stem.substr(0, 10), "0000000004");
        const auto stems = listed_stems();
        // The files are those of ids 1 to 4. A small commit's late file under id 2 has another
        // name than the marker and can be written beside it, so it must no longer be listed by
        // now.
        ASSERT_EQ(stems.size(), 4u);
        EXPECT_EQ(stems[1], "0000000002c00000000");
        EXPECT_EQ(stored_messages()[1], "Abandoned commit");
        // Every block once; the slow one after the successor's.
        EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))), (std::vector<std::int64_t>{1, 3, 2}));
        // Nobody waits any more.
        test_support::predecessor_give_ups give_ups;
        // The counter was made just above and starts at zero, so the successor's earlier wait is
        // not in it.
        timed_commit(5);
        EXPECT_EQ(give_ups.count(), 0);
    }
}

TEST_F(abandoned_ids, concurrent_successors_fill_a_hole_with_exactly_one_marker)
{
    timed_commit(1);
    // Claims an id and writes nothing, which is what a writer leaves behind when it dies between
    // the two steps.
    EXPECT_EQ(await(morvlog::claim_commit_base(inner_, "b1")), 2u);
    // Writers of separate logs (as separate processes would be) commit at
    // the same time; all of them meet the hole at id 2.
    constexpr int writers = 6;
    constexpr int per_writer = 4;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([this, w] {
            // Each thread has its own log and branch object, so the writers can meet in the store
            // alone and share no state in memory.
            auto log = std::make_shared<morvlog::morvlog>(inner_);
            auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
            for (int i = 0; i < per_writer; ++i) {
                auto t = log->begin_transaction(branch);
                // The numbers of different writers never overlap: the first uses 100 to 103, the
                // last 600 to 603. A lost or repeated block therefore shows in the comparison
                // below.
                t->operations.push_back(std::make_unique<add_block>(100 * (w + 1) + i));
                await(log->commit(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> of_id_2;
    for (const auto& stem : listed_stems()) {
        // Filters by the ten digits of the id, so a second file of any other kind under id 2 would
        // be caught as well.
        if (stem.starts_with("0000000002")) {
            of_id_2.push_back(stem);
        }
    }
    EXPECT_EQ(of_id_2, (std::vector<std::string>{"0000000002c00000000"}));
    auto blocks = blocks_of(*await(
        std::make_shared<morvlog::morvlog>(inner_)->load_snapshot(std::make_shared<morvlog::branch>("b1", "main", 1))));
    // The order in which the writers' commits interleave is not fixed, so the blocks are compared
    // sorted.
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::int64_t> expected{1};
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < per_writer; ++i) {
            expected.push_back(100 * (w + 1) + i);
        }
    }
    EXPECT_EQ(blocks, expected);
    // Block 1, the marker and 6 × 4 commits make 26 files. One more would mean that a live
    // writer's id had been marked too.
    EXPECT_EQ(listed_stems().size(), std::size_t(2 + writers * per_writer));
}

// A commit whose own file's write fails after its claim: with nothing stored
// under its id, the id gets the marker of a refused commit at once and the
// next commit does not wait; a write that stored its file after all (its
// reply lost) keeps that file, and no marker is written beside it.
TEST_F(abandoned_ids, a_commit_whose_file_write_fails_settles_its_id_unless_the_file_was_stored)
{
    struct row {
        const char* name;
        bool small;
        bool stored;
    };
    const row table[] = {
        {"small commit, nothing stored", true, false},
        {"ordinary commit, nothing stored", false, false},
        {"small commit, stored before the reply was lost", true, true},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        inner_ = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
        main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
        SetUp();
        timed_commit(1);
        auto failing_writer = std::make_shared<morvlog_test::forwarding_writer>(inner_);
        std::atomic<bool> armed{true};
        failing_writer->on_write_exclusive =
            [&, w = failing_writer.get()](const std::string& path,
                                          base::read_buffer data) -> async::promise<storage::resource_meta> {
            // One commit-file write fails and the rest pass. That matters for the marker, whose
            // name is a commit file name as well and which goes through this same writer.
            if (!morvlog::is_commit_file_name(path) || !armed.exchange(false)) {
                return w->inner().write_exclusive(path, std::move(data));
            }
            const auto lost = [] {
                return async::make_error_promise<storage::resource_meta>(
                    std::make_exception_ptr(storage::write_exception("injected commit file failure")));
            };
            if (!r.stored) {
                return lost();
            }
            // The file is written first and the success then replaced by the error, so the
            // committer sees the same failure as when nothing was stored.
            return w->inner()
                .write_exclusive(path, std::move(data))
                .then([lost](storage::resource_meta) { return lost(); }, async::continuation_target::any_thread());
        };
        auto failing_log = std::make_shared<morvlog::morvlog>(failing_writer);
        // The caller gets the error of the write itself in each row, even where the file did reach
        // the store.
        EXPECT_EQ(morvlog_test::failure_text<storage::write_exception>(
                      failing_log->commit(block_transaction(failing_log, 2, r.small))),
                  "injected commit file failure");
        // Shows that the failure came from the injected fault and that a commit file was really
        // attempted.
        EXPECT_FALSE(armed.load());
        const auto stems = listed_stems();
        ASSERT_EQ(stems.size(), 2u);
        if (r.stored) {
            // The "m" stem is the small commit's own file; a marker would have added a "c" stem
            // under the same id.
            EXPECT_EQ(stems[1], "0000000002m00000000");
            EXPECT_EQ(stored_messages(), (std::vector<std::string>{"", ""}));
            EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))), (std::vector<std::int64_t>{1, 2}));
        } else {
            EXPECT_EQ(stems[1], "0000000002c00000000");
            EXPECT_EQ(stored_messages(), (std::vector<std::string>{"", "Abandoned commit"}));
            const auto marker = await(
                inner_->get_reader()->get("_morvenic_log/b1/0000000002c00000000.jsonl", storage::whole_object, {}));
            // The body records why the id was given up. Here the committer settled its own id, so
            // the reason is a refusal and no successor had to wait for it.
            EXPECT_NE(marker.as_string_view().find("\"abandoned\":\"refused\""), std::string_view::npos)
                << marker.as_string_view();
            EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))), (std::vector<std::int64_t>{1}));
        }
        // The successor finds id 2 settled either way.
        test_support::predecessor_give_ups give_ups;
        timed_commit(3);
        EXPECT_EQ(give_ups.count(), 0);
        // Block 2 is part of the log exactly when its file was stored, although its commit
        // reported a failure in both cases.
        EXPECT_EQ(blocks_of(*await(log_->load_snapshot(main_))),
                  r.stored ? (std::vector<std::int64_t>{1, 2, 3}) : (std::vector<std::int64_t>{1, 3}));
    }
}

TEST_F(abandoned_ids, a_stale_counter_that_meets_an_ordinary_file_still_fails)
{
    // Not a marker: the create-only write keeps the other writer's file and
    // the commit fails as before instead of claiming again.
    await(inner_->put("_morvenic_log/b1/0000000001m00000000.jsonl",
                      base::read_buffer::copy_of(std::string_view("{\"commit\":{}}\n"))));
    // Sets the counter so that the next claim hands out id 1 again. The small commit then aims at
    // the "m" name that is already taken.
    await(inner_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(1))));
    morvlog_test::failure_text<storage::storage_key_already_exists>(log_->commit(block_transaction(log_, 1)));
    // One file is left: no marker was added under id 1, and no second attempt was stored under a
    // later id.
    EXPECT_EQ(listed_stems(), (std::vector<std::string>{"0000000001m00000000"}));
}

} // namespace
