// Commits onto a log whose installed state already holds many commits: what
// a commit learns from that state instead of listing the folder must not
// change what the log holds, what a reload finds or how a failed or raced
// commit ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_id_model.hpp"
#include "forwarding_storage.hpp"
#include "morvlog/commit/abandoned_commits.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/snapshot/raw_snapshot_loading.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "support.hpp"
#include "support/predecessor_give_ups.hpp"

namespace {

using morvlog_test::add_block;
using morvlog_test::await;

// Holds back the first commit file stored on branch b1 through `storage`
// while it lives: the write is asked for and kept until `store` writes the
// held bytes and hands back the write's answer. Other writes pass through.
class held_commit_write {
public:
    explicit held_commit_write(morvlog_test::forwarding_writer& storage) : storage_(storage)
    {
        storage_.on_write_exclusive = [this](const std::string& path, base::read_buffer data) {
            std::unique_lock lock(mutex_);
            if (handle_ || path.find("_morvenic_log/b1/") == std::string::npos || !path.ends_with(".jsonl")) {
                lock.unlock();
                return storage_.inner().write_exclusive(path, std::move(data));
            }
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            handle_ = handle;
            path_ = path;
            data_ = std::move(data);
            lock.unlock();
            claimed_.set_value();
            return std::move(result);
        };
    }
    held_commit_write(const held_commit_write&) = delete;
    held_commit_write& operator=(const held_commit_write&) = delete;
    ~held_commit_write() { storage_.on_write_exclusive = nullptr; }

    // Waits until the write is held, and gives the name it is stored under.
    std::string wait_held()
    {
        claimed_.get_future().wait();
        std::lock_guard lock(mutex_);
        return path_;
    }

    // Stores the held write and ends it with the store's answer.
    void store()
    {
        std::string path;
        base::read_buffer data;
        std::optional<async::handle_base<storage::resource_meta>> handle;
        {
            std::lock_guard lock(mutex_);
            path = path_;
            data = std::move(data_);
            handle = handle_;
        }
        handle->set_value(await(storage_.inner().write_exclusive(path, std::move(data))));
    }

private:
    morvlog_test::forwarding_writer& storage_;
    std::mutex mutex_;
    std::optional<async::handle_base<storage::resource_meta>> handle_;
    std::string path_;
    base::read_buffer data_;
    std::promise<void> claimed_;
};

class grown_log : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvlog_test::install_registry();
        std::vector<morvlog::operation_ptr> ops;
        ops.push_back(std::make_unique<add_block>(-1));
        log_ = await(morvlog::morvlog::create(writer_, std::move(ops), std::nullopt));
    }

    std::shared_ptr<morvlog::morvlog> new_log()
    {
        return std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(writer_));
    }

    std::string commit_block(const std::shared_ptr<morvlog::morvlog>& log, std::int64_t n)
    {
        auto t = log->begin_transaction(main_);
        t->operations.push_back(std::make_unique<add_block>(n));
        return await(log->commit(t));
    }

    // The blocks of a fresh load of the branch through a log of its own.
    std::multiset<std::int64_t> reloaded_blocks(std::string* version = nullptr)
    {
        auto log = new_log();
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        return blocks_of(log, branch, version);
    }

    // The blocks of `branch` as `log` loads it now.
    static std::multiset<std::int64_t> blocks_of(const std::shared_ptr<morvlog::morvlog>& log,
                                                 const std::shared_ptr<morvlog::branch>& branch,
                                                 std::string* version = nullptr)
    {
        const auto s = await(log->load_snapshot(branch));
        if (version) {
            *version = s->version;
        }
        std::multiset<std::int64_t> blocks;
        for (const auto& c : s->commits) {
            for (const auto& op : c->operations) {
                blocks.insert(static_cast<const add_block&>(*op).n());
            }
        }
        return blocks;
    }

    // A writer of its own over the same folder, with a branch object of its own.
    struct other_writer {
        std::shared_ptr<morvlog_test::forwarding_writer> storage;
        std::shared_ptr<morvlog::morvlog> log;
        std::shared_ptr<morvlog::branch> branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    };

    other_writer new_writer()
    {
        other_writer w;
        w.storage = std::make_shared<morvlog_test::forwarding_writer>(inner_);
        w.log = std::make_shared<morvlog::morvlog>(std::static_pointer_cast<storage::writer>(w.storage));
        return w;
    }

    std::string commit_block(const std::shared_ptr<morvlog::morvlog>& log,
                             const std::shared_ptr<morvlog::branch>& branch, std::int64_t n)
    {
        auto t = log->begin_transaction(branch);
        t->operations.push_back(std::make_unique<add_block>(n));
        return await(log->commit(t));
    }

    // Commits block `n` through the main writer with its next `failing`
    // reads refused, then block n + 1 with reads whole, and checks that the
    // first is either whole in the log or absent from it, and that this
    // writer and `other` hold what a fresh load finds.
    void commit_with_failing_reads(const other_writer& other, int failing, std::int64_t& n,
                                   std::multiset<std::int64_t>& committed)
    {
        const auto tried = n++;
        writer_->reader()->fail_next_reads(failing,
                                           std::make_exception_ptr(storage::storage_provider_error("injected")));
        try {
            commit_block(log_, tried);
        } catch (const std::exception&) {
        }
        writer_->reader()->fail_next_reads(0, nullptr);
        ASSERT_FALSE(commit_block(log_, n).empty());
        committed.insert(n++);
        std::string fresh;
        auto found = reloaded_blocks(&fresh);
        if (found.count(tried) == 1) {
            committed.insert(tried);
        }
        EXPECT_EQ(found, committed);
        std::string held;
        EXPECT_EQ(blocks_of(log_, main_, &held), committed);
        EXPECT_EQ(held, fresh);
        EXPECT_EQ(blocks_of(other.log, other.branch, &held), committed);
        EXPECT_EQ(held, fresh);
    }

    std::vector<other_writer> new_writers(int count)
    {
        std::vector<other_writer> writers;
        for (int w = 0; w < count; ++w) {
            writers.push_back(new_writer());
        }
        return writers;
    }

    // Each writer commits `commits_each` blocks (w * 1000 + i) from a thread
    // of its own; returns the blocks committed once every thread ends, and
    // counts the commits that threw in `failures`.
    std::multiset<std::int64_t> commit_on_threads(const std::vector<other_writer>& writers, int commits_each,
                                                  std::atomic<int>& failures)
    {
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < writers.size(); ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < commits_each; ++i) {
                    try {
                        commit_block(writers[w].log, writers[w].branch, static_cast<std::int64_t>(w) * 1000 + i);
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        std::multiset<std::int64_t> committed;
        for (std::size_t w = 0; w < writers.size(); ++w) {
            for (int i = 0; i < commits_each; ++i) {
                committed.insert(static_cast<std::int64_t>(w) * 1000 + i);
            }
        }
        return committed;
    }

    // A fresh load finds `committed`, and every writer holds the same commits.
    // A fold of early commits that lands after a writer's last listing renames
    // the version's chain part but not its last id: the writer holds the same
    // commits under the same id until it lists again.
    void expect_writers_end_where_a_fresh_load_does(const std::vector<other_writer>& writers,
                                                    const std::multiset<std::int64_t>& committed)
    {
        std::string fresh;
        EXPECT_EQ(reloaded_blocks(&fresh), committed);
        for (const auto& writer : writers) {
            std::string held;
            EXPECT_EQ(blocks_of(writer.log, writer.branch, &held), committed);
            EXPECT_EQ(held.substr(0, 10), fresh.substr(0, 10));
        }
    }

    std::string stored_text(const std::string& stem)
    {
        std::ifstream in(dir_.root() + "_morvenic_log/b1/" + stem + ".jsonl", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void set_counter(std::uint64_t next)
    {
        await(inner_->put(morvlog::next_base_path("b1"), base::read_buffer::adopt(morvlog::encode_cas_counter(next))));
    }

    morvlog_test::temp_dir dir_;
    std::shared_ptr<storage::filesystem_writer> inner_ = std::make_shared<storage::filesystem_writer>(dir_.root());
    std::shared_ptr<morvlog_test::forwarding_writer> writer_ =
        std::make_shared<morvlog_test::forwarding_writer>(inner_);
    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::branch> main_ = std::make_shared<morvlog::branch>("b1", "main", 1);
};

TEST_F(grown_log, a_reload_sees_every_commit_under_the_version_the_committer_holds)
{
    // Enough small commits for runs of them to be folded on the way.
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 150; ++i) {
        ASSERT_FALSE(commit_block(log_, i).empty());
        committed.insert(i);
    }
    const auto held = await(log_->load_snapshot(main_));
    std::string version;
    EXPECT_EQ(reloaded_blocks(&version), committed);
    EXPECT_EQ(held->version, version);
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    })) << "no run was folded";
}

TEST_F(grown_log, a_commit_whose_write_fails_leaves_the_next_commit_free)
{
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 20; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    std::atomic<int> failed{0};
    writer_->on_write_exclusive = [&](const std::string& path, base::read_buffer data) {
        if (path.find("_morvenic_log/b1/") != std::string::npos && path.ends_with(".jsonl") && failed.load() == 0) {
            ++failed;
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("injected storage failure")));
        }
        return writer_->inner().write_exclusive(path, std::move(data));
    };
    EXPECT_THROW(commit_block(log_, 100), std::exception);
    EXPECT_EQ(failed.load(), 1);
    writer_->on_write_exclusive = nullptr;
    for (int i = 200; i < 205; ++i) {
        EXPECT_FALSE(commit_block(log_, i).empty());
        committed.insert(i);
    }
    EXPECT_EQ(reloaded_blocks(), committed);
}

TEST_F(grown_log, two_writers_given_one_id_never_both_store_it)
{
    auto other = new_log();
    commit_block(other, 0);
    std::multiset<std::int64_t> committed{0};
    for (int i = 1; i < 10; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    const auto taken = commit_block(log_, 10);
    committed.insert(10);
    const auto before = stored_text(taken);
    // A counter that fell behind hands the other writer the id just stored.
    set_counter(morvlog::commit_file{"_morvenic_log/b1/" + taken + ".jsonl", {}, {}}.commit_id());
    EXPECT_THROW(commit_block(other, 99), std::exception);
    EXPECT_EQ(stored_text(taken), before) << "the stored commit was replaced";
    // The next commit of either writer lands under a free id.
    EXPECT_FALSE(commit_block(other, 11).empty());
    committed.insert(11);
    test_support::predecessor_give_ups give_ups;
    EXPECT_FALSE(commit_block(log_, 12).empty());
    // The wait ended on the stored file, not by giving up on it.
    EXPECT_EQ(give_ups.count(), 0);
    committed.insert(12);
    EXPECT_EQ(reloaded_blocks(), committed);
}

TEST_F(grown_log, an_id_claimed_by_a_writer_that_died_is_marked_once_and_passed_over)
{
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 5; ++i) {
        commit_block(log_, i);
        committed.insert(i);
    }
    const auto last = await(log_->load_snapshot(main_))->commits.back()->file->commit_id();
    // Another writer claimed the next id and died before writing it.
    set_counter(last + 2);
    commit_block(log_, 5);
    committed.insert(5);
    EXPECT_TRUE(std::filesystem::exists(dir_.root() + "_morvenic_log/b1/" + morvlog::format_commit_id(last + 1) +
                                        "c00000000.jsonl"))
        << "the dead writer's id carries no marker";
    // Once marked, the id no longer holds a commit up.
    test_support::predecessor_give_ups give_ups;
    commit_block(log_, 6);
    committed.insert(6);
    EXPECT_EQ(give_ups.count(), 0);
    EXPECT_EQ(reloaded_blocks(), committed);
}

// Writers taking turns learn the others' commits from ranged listings and
// extend the state they hold; runs of small commits are folded on the way,
// so range files land after the other writers listed. Whoever committed
// last, every writer's reload and a fresh load agree on blocks and version.
TEST_F(grown_log, writers_taking_turns_hold_what_a_fresh_load_finds)
{
    const char* turns[] = {"AB", "ABC", "AAB", "ABBCCCA", "CBA"};
    std::vector<other_writer> writers = {new_writer(), new_writer(), new_writer()};
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    for (int round = 0; round < 12; ++round) {
        for (const char* order : turns) {
            SCOPED_TRACE(std::string(order) + " in round " + std::to_string(round));
            for (const char* w = order; *w; ++w) {
                auto& writer = writers[static_cast<std::size_t>(*w - 'A')];
                ASSERT_FALSE(commit_block(writer.log, writer.branch, n).empty());
                committed.insert(n++);
                EXPECT_EQ(blocks_of(writer.log, writer.branch), committed);
            }
            std::string fresh;
            ASSERT_EQ(reloaded_blocks(&fresh), committed);
            for (auto& writer : writers) {
                std::string held;
                EXPECT_EQ(blocks_of(writer.log, writer.branch, &held), committed);
                EXPECT_EQ(held, fresh);
            }
        }
    }
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    })) << "no run was folded";
}

// The marks of the ids each writer's installed state keeps while writers
// take turns, runs are folded and a dead writer leaves an id unwritten are
// those a count over the state's own file names gives, and the state keeps
// them through every extension instead of walking its history again.
TEST_F(grown_log, writers_taking_turns_keep_the_marks_a_count_of_their_files_gives)
{
    std::vector<other_writer> writers = {new_writer(), new_writer()};
    writers.push_back({writer_, log_, main_});
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    const char* turns[] = {"A", "AB", "CCA", "BCA", "ABBBC"};
    for (int round = 0; round < 10; ++round) {
        for (const char* order : turns) {
            SCOPED_TRACE(std::string(order) + " in round " + std::to_string(round));
            if (round == 4 && order[0] == 'C' && order[1] == 'C') {
                // Another writer claimed the next id and died before
                // writing it: the next commit marks it.
                const auto last = await(log_->load_snapshot(main_))->raw->id_marks->highest;
                set_counter(std::uint64_t(last) + 2);
            }
            for (const char* w = order; *w; ++w) {
                auto& writer = writers[static_cast<std::size_t>(*w - 'A')];
                ASSERT_FALSE(commit_block(writer.log, writer.branch, n).empty());
                committed.insert(n++);
                const auto installed = writer.branch->cached_raw_snapshot();
                ASSERT_TRUE(installed);
                ASSERT_TRUE(installed->id_marks.has_value());
                const auto want = morvlog_test::model_marks(morvlog_test::stems_of(*installed));
                EXPECT_EQ(installed->id_marks->highest, want.highest);
                EXPECT_EQ(installed->id_marks->lowest_unlisted, want.lowest_unlisted);
                EXPECT_EQ(installed->id_marks->dense_from, want.dense_from);
                EXPECT_EQ(installed->id_marks->highest_settling, want.highest_settling);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
    expect_writers_end_where_a_fresh_load_does(writers, committed);
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    })) << "no run was folded";
}

// A fold lists the branch again before and after it writes its range file;
// both listings reuse what the writer parsed already, so over a long run of
// commits and folds no commit file is parsed twice by the writer.
TEST_F(grown_log, commits_and_folds_read_each_commit_file_once)
{
    std::multiset<std::int64_t> committed;
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(commit_block(log_, i).empty());
        committed.insert(i);
    }
    std::multiset<std::string> read;
    for (const auto& path : writer_->reader()->read_paths()) {
        if (path.find(".jsonl") != std::string::npos) {
            read.insert(path);
        }
    }
    // A fold reads the files it folds from storage, so a plain commit file
    // may be read by a load and by the fold over it; a range file is read
    // only by the first load after it is written.
    for (const auto& path : read) {
        const auto kind = path[path.rfind('/') + 11];
        EXPECT_LE(read.count(path), morvlog::compaction_level(kind) >= 0 ? 1U : 2U) << path;
    }
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_GE(std::count_if(files.begin(), files.end(),
                            [](const morvlog::commit_file& f) {
                                return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
                            }),
              2)
        << "fewer than two runs were folded";
    EXPECT_EQ(blocks_of(log_, main_), committed);
    EXPECT_EQ(reloaded_blocks(), committed);
}

// A fold whose listing fails, before its range file is written or after,
// fails no commit: the next commits return, and this writer and a fresh load
// hold every block committed.
TEST_F(grown_log, a_fold_whose_listing_fails_leaves_the_next_commits_whole)
{
    const auto dir = dir_.root() + "_morvenic_log/b1/";
    // The files of the branch's folder of one of the kinds: the markers of
    // folds in flight, or the range files.
    const auto stored = [dir](const std::string& kinds, bool marker) {
        int count = 0;
        if (!std::filesystem::exists(dir)) {
            return count;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const auto name = entry.path().filename().string();
            if (name.size() >= 25 && kinds.find(name[10]) != std::string::npos &&
                (name.substr(11, 8) == "00000000") == marker) {
                ++count;
            }
        }
        return count;
    };
    struct row {
        const char* name;
        // True while the listing is to fail.
        bool marker;
    };
    const row rows[] = {{"the listing under the marker", true}, {"the listing after the range file", false}};
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<int> failed{0};
        const int before = stored("opqst", false);
        writer_->reader()->fail_lists_if([&, before] {
            const bool fail = r.marker ? stored("opqst", true) > 0 : stored("opqst", false) != before;
            if (fail && failed == 0) {
                ++failed;
                return true;
            }
            return false;
        });
        const auto start = n;
        while (failed == 0 && n < start + 200) {
            try {
                commit_block(log_, n);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "commit " << n << " failed: " << e.what();
            }
            committed.insert(n++);
        }
        writer_->reader()->fail_lists_if(nullptr);
        EXPECT_GT(failed.load(), 0) << "no listing was failed";
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(commit_block(log_, n).empty());
            committed.insert(n++);
        }
        EXPECT_EQ(blocks_of(log_, main_), committed);
        EXPECT_EQ(reloaded_blocks(), committed);
    }
}

// An id claimed by one writer and stored only after a later writer listed
// past it: the later commit waits for it, and both writers then hold what a
// fresh load finds.
TEST_F(grown_log, an_id_stored_after_a_later_commit_listed_past_it_is_waited_for)
{
    for (int i = 0; i < 10; ++i) {
        commit_block(log_, i);
    }
    std::multiset<std::int64_t> committed{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto slow = new_writer();
    commit_block(slow.log, slow.branch, 10);
    committed.insert(10);
    std::optional<held_commit_write> hold(std::in_place, *slow.storage);
    std::thread slow_commit([&] { commit_block(slow.log, slow.branch, 11); });
    const auto held_path = hold->wait_held();
    committed.insert(11);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hold->store();
    });
    EXPECT_FALSE(commit_block(log_, 12).empty());
    committed.insert(12);
    release.join();
    slow_commit.join();
    hold.reset();
    // The wait ended on the stored file, not by giving up and marking its id.
    const auto slow_id = morvlog::commit_file{held_path, {}, {}}.commit_id();
    EXPECT_FALSE(std::filesystem::exists(dir_.root() + "_morvenic_log/b1/" + morvlog::format_commit_id(slow_id) +
                                         "c00000000.jsonl"));
    std::string fresh;
    EXPECT_EQ(reloaded_blocks(&fresh), committed);
    std::string held;
    EXPECT_EQ(blocks_of(log_, main_, &held), committed);
    EXPECT_EQ(held, fresh);
    EXPECT_EQ(blocks_of(slow.log, slow.branch, &held), committed);
    EXPECT_EQ(held, fresh);
}

// A wait for an id the waiting branch's state holds no file of ends on the
// commit file stored for it, under each name a commit is stored under, by
// looking the names up without listing the folder. Look-ups that fail, or a
// file stored only after the look-ups, send the wait on to the listing,
// which ends it on that file before the wait's time-out.
TEST_F(grown_log, a_wait_for_a_stored_predecessor_ends_on_its_name_or_on_a_listing)
{
    for (int i = 0; i < 5; ++i) {
        commit_block(log_, i);
    }
    const auto manager =
        std::make_shared<morvlog::commit_files_manager>(morvlog::commit_files_manager{writer_, writer_->get_reader()});
    struct row {
        const char* name;
        char kind;
        const char* suffix;
        bool failing_look_ups;
        bool stored_late;
        bool listed;
    };
    const row rows[] = {
        {"a plain commit", 'c', "", false, false, false},
        {"a small commit", 'm', "", false, false, false},
        {"a compressed commit", 'c', ".lz4", false, false, false},
        {"a compressed small commit", 'm', ".lz4", false, false, false},
        {"look-ups that fail", 'm', "", true, false, true},
        {"a file stored after the look-ups", 'm', "", false, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto waiting = std::make_shared<morvlog::branch>("b1", "main", 1);
        blocks_of(log_, waiting);
        const auto id = await(morvlog::claim_commit_base(writer_, "b1"));
        const auto path = morvlog::commit_file::make("b1", id, 0, r.kind).path + r.suffix;
        const auto store = [&] { await(inner_->put(path, base::read_buffer::copy_of(std::string_view("{}\n")))); };
        if (!r.stored_late) {
            store();
        }
        const auto listings_before = writer_->reader()->listed_paths().size();
        writer_->reader()->fail_exists = r.failing_look_ups;
        const auto calls_before = writer_->reader()->exists_calls.load();
        std::thread late([&] {
            if (r.stored_late) {
                while (writer_->reader()->exists_calls.load() < calls_before + 4) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                store();
            }
        });
        test_support::predecessor_give_ups give_ups;
        await(morvlog::impl::wait_for_predecessors(manager, waiting, id + 1));
        late.join();
        writer_->reader()->fail_exists = false;
        EXPECT_EQ(give_ups.count(), 0);
        EXPECT_EQ(writer_->reader()->listed_paths().size() > listings_before, r.listed);
        EXPECT_GE(writer_->reader()->exists_calls.load(), calls_before + 4);
        // The stand-in file gives way to the id's abandoned marker, so that
        // the next row's load reads whole files alone.
        std::filesystem::remove(dir_.root() + path);
        await(morvlog::impl::mark_abandoned(manager, "b1", id));
    }
    EXPECT_FALSE(commit_block(log_, 100).empty());
    EXPECT_EQ(reloaded_blocks(), (std::multiset<std::int64_t>{0, 1, 2, 3, 4, 100}));
}

// A state loaded while another writer's claimed id was not yet stored, with
// a later id stored, holds no file for it: the next load lists from that
// id on and keeps the files below as held. Whatever the others stored since
// (the late file alone, plain commits after it, a run folded into a range
// file), that load holds what a fresh load finds, and a commit after it too;
// a load whose reads fail on the way leaves the next load holding that.
TEST_F(grown_log, a_load_over_a_state_with_an_unstored_id_holds_what_a_fresh_load_finds)
{
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    for (; n < 10; ++n) {
        commit_block(log_, n);
        committed.insert(n);
    }
    auto late = new_writer();
    auto ahead = new_writer();
    auto loader = new_writer();
    blocks_of(loader.log, loader.branch);
    struct row {
        const char* name;
        int commits_after;
        int failing_reads;
    };
    const row rows[] = {{"the late file alone", 0, 0},
                        {"plain commits after it", 3, 0},
                        {"a run folded", 70, 0},
                        {"the late file, the load's first read failing", 0, 1},
                        {"plain commits after it, the load's first reads failing", 3, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<held_commit_write> hold(std::in_place, *late.storage);
        const auto late_block = n++;
        std::thread late_commit([&] { commit_block(late.log, late.branch, late_block); });
        const auto held_path = hold->wait_held();
        committed.insert(late_block);
        // The commit after the held one stores its file, then waits for it.
        const auto ahead_block = n++;
        std::thread ahead_commit([&] { commit_block(ahead.log, ahead.branch, ahead_block); });
        committed.insert(ahead_block);
        const auto held_id = morvlog::commit_file{held_path, {}, {}}.commit_id();
        const auto ahead_stored = [&] {
            for (const auto& e : std::filesystem::directory_iterator(dir_.root() + "_morvenic_log/b1/")) {
                const auto name = e.path().filename().string();
                // A write in progress holds a name of its own.
                if (morvlog::is_well_formed_commit_file_name(name) &&
                    name.substr(0, 10) == morvlog::format_commit_id(held_id + 1)) {
                    return true;
                }
            }
            return false;
        };
        while (!ahead_stored()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loader's state now lacks the held id.
        auto seen = blocks_of(loader.log, loader.branch);
        EXPECT_EQ(seen.count(late_block), 0u);
        EXPECT_EQ(seen.count(ahead_block), 1u);
        hold->store();
        late_commit.join();
        ahead_commit.join();
        hold.reset();
        for (int i = 0; i < r.commits_after; ++i) {
            commit_block(ahead.log, ahead.branch, n);
            committed.insert(n++);
        }
        if (r.failing_reads > 0) {
            loader.storage->reader()->fail_next_reads(
                r.failing_reads, std::make_exception_ptr(storage::storage_provider_error("injected")));
            try {
                blocks_of(loader.log, loader.branch);
            } catch (const std::exception&) {
            }
            loader.storage->reader()->fail_next_reads(0, nullptr);
        }
        std::string fresh;
        EXPECT_EQ(reloaded_blocks(&fresh), committed);
        std::string held;
        EXPECT_EQ(blocks_of(loader.log, loader.branch, &held), committed);
        EXPECT_EQ(held, fresh);
        EXPECT_FALSE(commit_block(loader.log, loader.branch, n).empty());
        committed.insert(n++);
        EXPECT_EQ(reloaded_blocks(&fresh), committed);
        EXPECT_EQ(blocks_of(loader.log, loader.branch, &held), committed);
        EXPECT_EQ(held, fresh);
    }
}

// The stems and version ids of a list of commits, in order.
std::vector<std::string> named_commits(const morvlog::commit_list& commits)
{
    std::vector<std::string> named;
    for (const auto& c : commits) {
        named.push_back(c->stem + " " + c->version_id);
    }
    return named;
}

// Writers whose states grow by their own commits, by the others' commits
// found on a refresh, across an abandoned id, a folded run and a revert:
// after each step the commits, visible commits and chain each writer holds
// are those a fresh load of the folder builds from every file.
TEST_F(grown_log, the_commit_lists_each_writer_holds_are_those_a_fresh_load_builds)
{
    auto other = new_writer();
    auto manager =
        std::make_shared<morvlog::commit_files_manager>(morvlog::commit_files_manager{writer_, writer_->get_reader()});
    std::int64_t n = 0;
    const auto commits = [&](const std::shared_ptr<morvlog::morvlog>& log,
                             const std::shared_ptr<morvlog::branch>& branch, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_FALSE(commit_block(log, branch, n++).empty());
        }
    };
    struct row {
        const char* name;
        std::function<void()> step;
    };
    const row rows[] = {
        {"its own commits", [&] { commits(log_, main_, 3); }},
        {"another writer's commits", [&] { commits(other.log, other.branch, 3); }},
        {"an abandoned id between commits",
         [&] {
             commits(other.log, other.branch, 1);
             const auto id = await(morvlog::claim_commit_base(writer_, "b1"));
             await(morvlog::impl::mark_abandoned(manager, "b1", id));
             commits(log_, main_, 2);
         }},
        {"a run folded into a range file", [&] { commits(other.log, other.branch, 70); }},
        {"a revert, then commits of both",
         [&] {
             const auto raw = await(morvlog::impl::load_raw_snapshot(log_->manager(), main_, std::nullopt));
             await(log_->revert_branch(raw, main_->id(), 5, std::nullopt));
             commits(log_, main_, 2);
             commits(other.log, other.branch, 2);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.step();
        auto fresh_log = new_log();
        auto fresh = std::make_shared<morvlog::branch>("b1", "main", 1);
        blocks_of(fresh_log, fresh);
        const auto whole = fresh->cached_raw_snapshot();
        ASSERT_NE(whole, nullptr);
        for (const auto& [log, branch] : {std::pair{log_, main_}, std::pair{other.log, other.branch}}) {
            blocks_of(log, branch);
            const auto held = branch->cached_raw_snapshot();
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(named_commits(held->commits), named_commits(whole->commits));
            EXPECT_EQ(named_commits(held->visible_commits), named_commits(whole->visible_commits));
            EXPECT_EQ(named_commits(held->chain), named_commits(whole->chain));
            EXPECT_EQ(held->version, whole->version);
            EXPECT_EQ(morvlog::id_marks_of(*held), morvlog::id_marks_of(*whole));
        }
    }
}

// A commit behind other writers' commits whose reads fail, from the first
// on: it fails whole or stores its block, the next commit of the same
// writer works, and what every writer then holds is what a fresh load finds.
TEST_F(grown_log, a_commit_behind_others_whose_reads_fail_leaves_the_next_commit_free)
{
    auto other = new_writer();
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    for (const int failing : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE(std::to_string(failing) + " reads failing");
        for (int i = 0; i < 3; ++i) {
            commit_block(other.log, other.branch, n);
            committed.insert(n++);
        }
        commit_with_failing_reads(other, failing, n, committed);
    }
}

// A writer whose state is behind other writers' commits takes over what
// each kind of file they left means: plain commits, an id a claimant
// abandoned, runs folded into range files. Its commit then either fails whole
// or stores its block when reads of the others' commits fail on the way, its
// next commit works, and every writer holds what a fresh load finds.
TEST_F(grown_log, a_writer_behind_others_holds_what_a_fresh_load_finds_after_each_kind_of_file)
{
    auto other = new_writer();
    auto manager =
        std::make_shared<morvlog::commit_files_manager>(morvlog::commit_files_manager{writer_, writer_->get_reader()});
    std::multiset<std::int64_t> committed;
    std::int64_t n = 0;
    const auto others_commit = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_FALSE(commit_block(other.log, other.branch, n).empty());
            committed.insert(n++);
        }
    };
    struct row {
        const char* name;
        std::function<void()> others;
    };
    const row rows[] = {
        {"plain commits", [&] { others_commit(3); }},
        {"an abandoned id between them",
         [&] {
             others_commit(1);
             const auto id = await(morvlog::claim_commit_base(writer_, "b1"));
             await(morvlog::impl::mark_abandoned(manager, "b1", id));
             others_commit(2);
         }},
        {"a run folded into a range file", [&] { others_commit(70); }},
        {"a fold right after the held state's last commit",
         [&] {
             commit_block(log_, n);
             committed.insert(n++);
             others_commit(64);
         }},
    };
    for (const int failing : {0, 1, 2}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(failing) + " reads failing");
            r.others();
            commit_with_failing_reads(other, failing, n, committed);
        }
    }
}

// Writers committing from threads while another one loads: nothing is
// lost, no id is given twice, and every state held at the end is the one a
// fresh load finds.
TEST_F(grown_log, writers_and_a_loader_on_threads_end_where_a_fresh_load_does)
{
    const auto writers = new_writers(4);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread loader([&] {
        auto log = new_log();
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        while (!done.load()) {
            try {
                blocks_of(log, branch);
            } catch (...) {
                ++failures;
            }
        }
    });
    const auto committed = commit_on_threads(writers, 25, failures);
    done = true;
    loader.join();
    EXPECT_EQ(failures.load(), 0);
    expect_writers_end_where_a_fresh_load_does(writers, committed);
}

// Writers extending the states they hold over each other's commits while
// runs are folded under them, and a reader loading all along: a load never
// shows a block twice (a range file beside the commits it stands for) nor
// loses one it showed before, and the writers end where a fresh load does.
TEST_F(grown_log, loads_among_writers_over_folding_runs_never_repeat_or_lose_a_block)
{
    const auto writers = new_writers(4);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::string> faults;
    std::thread reader([&] {
        auto log = new_log();
        auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
        std::multiset<std::int64_t> seen;
        while (!done.load()) {
            std::multiset<std::int64_t> now;
            try {
                now = blocks_of(log, branch);
            } catch (...) {
                ++failures;
                continue;
            }
            for (auto it = now.begin(); it != now.end(); it = now.upper_bound(*it)) {
                if (now.count(*it) > 1) {
                    faults.push_back("block " + std::to_string(*it) + " shown twice");
                }
            }
            for (const auto b : seen) {
                if (now.count(b) == 0) {
                    faults.push_back("block " + std::to_string(b) + " lost");
                }
            }
            seen = std::move(now);
        }
    });
    const auto committed = commit_on_threads(writers, 40, failures);
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(faults.empty()) << faults.front();
    expect_writers_end_where_a_fresh_load_does(writers, committed);
    const auto files = await(morvlog::list_commit_files(writer_->get_reader(), "b1"));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const morvlog::commit_file& f) {
        return morvlog::compaction_level(f.kind()) >= 0 && !f.is_empty_range_marker();
    })) << "no run was folded";
}

} // namespace
