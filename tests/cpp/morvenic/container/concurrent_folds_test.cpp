// Writers that commit through handles of their own at the same time, through
// the log's folds of their small commits and a data compaction, with a
// reader refreshing beside them: after each round every handle reads the
// rows written, each writer's in the order it committed them, and holds a
// fresh open's state (the runs of row ids, each column's blocks and
// datafiles). Then a fold held between its marker and its range file while
// the others commit and list past its run, and writers taking turns, with a
// commit whose file write is refused and a refresh whose listings fail:
// every handle's state equals a fresh open's after each step.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/forwarding_storage.hpp"
#include "morvlog/locks/lock.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::state_text;

// Row k of writer w holds v = 1000000 w + k and a = (10 v, 10 v + 1).
std::int64_t value_of(int writer, std::int64_t k)
{
    return 1000000 * static_cast<std::int64_t>(writer) + k;
}

class concurrent_folds : public morvenic_test::container_test {
protected:
    struct writer_handle {
        std::shared_ptr<morvenic::data_container> handle;
        int index = 0;
        std::int64_t next = 0;
    };

    void start(int writers)
    {
        auto first = open_fresh();
        first->create_column("v", morvenic_test::int_column());
        first->create_column("a", morvenic_test::pair_column());
        await(first->create_transaction());
        for (int w = 0; w < writers; ++w) {
            handles.push_back({open_fresh(), w, 0});
        }
        reader = open_fresh();
    }

    static void append(writer_handle& w, std::int64_t n)
    {
        icm::vector<std::int64_t> values;
        icm::vector<std::int64_t> pairs;
        for (std::int64_t k = w.next; k < w.next + n; ++k) {
            const auto v = value_of(w.index, k);
            values.push_back(v);
            pairs.push_back(10 * v);
            pairs.push_back(10 * v + 1);
        }
        await(w.handle->append_rows(
            {{"v", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{n})},
             {"a", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(pairs), icm::shape{n, 2})}}));
        w.next += n;
    }

    // The rows of `c` are every row committed, each writer's in its order,
    // each pair column value made from the row's "v".
    void check_rows(const morvenic::data_container& c)
    {
        std::int64_t total = 0;
        for (const auto& w : handles) {
            total += w.next;
        }
        ASSERT_EQ(c.row_count(), static_cast<std::uint64_t>(total));
        const auto v = await(column_named(c, "v")->request_range(0, total, {}, nullptr));
        const auto a = await(column_named(c, "a")->request_range(0, total, {}, nullptr));
        std::map<int, std::int64_t> seen;
        for (std::int64_t i = 0; i < total; ++i) {
            const auto value = v[i].value<std::int64_t>(0);
            const auto writer = static_cast<int>(value / 1000000);
            ASSERT_EQ(value, value_of(writer, seen[writer]++)) << "row " << i;
            ASSERT_EQ(a[i].value<std::int64_t>(0), 10 * value) << "row " << i;
            ASSERT_EQ(a[i].value<std::int64_t>(1), 10 * value + 1) << "row " << i;
        }
    }

    // Every handle, refreshed, holds the rows written and, with `same_state`,
    // a fresh open's state.
    void check_all(bool same_state = true)
    {
        await(reader->refresh());
        for (auto& w : handles) {
            await(w.handle->refresh());
        }
        const auto fresh = open_fresh();
        const auto text = state_text(*fresh);
        check_rows(*fresh);
        check_rows(*reader);
        if (same_state) {
            EXPECT_EQ(state_text(*reader), text);
        }
        for (const auto& w : handles) {
            SCOPED_TRACE("writer " + std::to_string(w.index));
            check_rows(*w.handle);
            if (same_state) {
                EXPECT_EQ(state_text(*w.handle), text);
            }
        }
    }

    std::size_t range_files() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "_morvenic_log" / "b1")) {
            const auto name = entry.path().filename().string();
            if (name.size() >= 19 && std::string_view("opqst").find(name[10]) != std::string_view::npos &&
                name.compare(11, 8, "00000000") != 0) {
                ++count;
            }
        }
        return count;
    }

    bool marker_stands() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "_morvenic_log" / "b1")) {
            const auto name = entry.path().filename().string();
            if (name.size() >= 19 && std::string_view("opqst").find(name[10]) != std::string_view::npos &&
                name.compare(11, 8, "00000000") == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<writer_handle> handles;
    std::shared_ptr<morvenic::data_container> reader;
};

TEST_F(concurrent_folds, handles_of_writers_committing_at_once_read_the_rows_written_after_each_round)
{
    start(3);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> done{false};
        std::vector<std::string> failures;
        std::mutex failures_mutex;
        std::vector<std::thread> threads;
        for (auto& w : handles) {
            threads.emplace_back([&, round] {
                try {
                    for (int k = 0; k < 5; ++k) {
                        append(w, 1 + (k + round) % 3);
                        await(w.handle->create_transaction());
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(e.what());
                }
            });
        }
        std::thread refreshing([&] {
            try {
                while (!done) {
                    await(reader->refresh());
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(e.what());
            }
        });
        for (auto& t : threads) {
            t.join();
        }
        done = true;
        refreshing.join();
        ASSERT_EQ(failures, std::vector<std::string>{});
        if (round == 6) {
            // The live rows copied into one block between folds.
            auto t = std::make_shared<morvlog::transaction>();
            t->message = "Heavy compaction";
            await(handles[0].handle->heavy_compact(t));
        }
        check_all();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GE(range_files(), 2u);
}

// Whether `path` is a file of the branch's log of a range kind: with
// `marker` set, an in-flight marker (hex field 0), else a range file.
bool is_range_kind(const std::string& path, bool marker)
{
    const auto slash = path.rfind('/');
    const auto name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return path.rfind("_morvenic_log/b1/", 0) == 0 && name.size() >= 19 &&
           std::string_view("opqst").find(name[10]) != std::string_view::npos &&
           (name.compare(11, 8, "00000000") == 0) == marker;
}

// The first `limit` writes of markers (or of range files) that the test
// holds until it lets each go on or refuses it; later ones go on at once.
class held_writes {
public:
    held_writes(morvlog_test::forwarding_writer& forwarding, bool markers, std::size_t limit)
        : held_writes(
              forwarding, [markers](const std::string& path) { return is_range_kind(path, markers); }, limit)
    {
    }

    // Holds the first `limit` writes of the paths `holds` picks.
    held_writes(morvlog_test::forwarding_writer& forwarding, std::function<bool(const std::string&)> holds,
                std::size_t limit)
    {
        forwarding.on_write_exclusive = [this, holds = std::move(holds), limit,
                                         inner = &forwarding](const std::string& path, base::read_buffer data) {
            std::unique_lock lock(mutex_);
            if (!holds(path) || pending_.size() >= limit) {
                lock.unlock();
                return inner->inner().write_exclusive(path, std::move(data));
            }
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            pending_.push_back([handle, inner, path, data](bool refuse) mutable {
                if (refuse) {
                    handle.set_exception(std::make_exception_ptr(
                        storage::storage_provider_error("range file write refused by the test")));
                    return;
                }
                inner->inner()
                    .write_exclusive(path, std::move(data))
                    .then(
                        [handle](async::result<storage::resource_meta>&& r) mutable {
                            async::forward_to(handle, std::move(r));
                        },
                        async::targets::here());
            });
            return std::move(result);
        };
    }

    // Waits until `count` writes are held.
    bool wait_for(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (pending_.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::size_t held() const
    {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

    // Lets the write held as the `index`-th go on, or refuses it.
    void finish(std::size_t index, bool refuse)
    {
        std::function<void(bool)> write;
        {
            std::lock_guard lock(mutex_);
            write = std::move(pending_.at(index));
        }
        write(refuse);
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void(bool)>> pending_;
};

// One writer's fold is held while the other writer commits past the folded
// run and the reader lists past it: held at its range file (the reader sees
// the marker) or at its marker (the reader sees neither; the other writer's
// own fold is refused at its marker). Once the range file is written (or
// refused, or with the reader's next listings failing), every handle's next
// refresh gives a fresh open's state, both before any writer claims another
// id and after one does.
TEST_F(concurrent_folds, a_range_file_written_below_the_ids_a_reader_listed_reaches_its_next_refresh)
{
    enum class ending { written, refused, listings_fail };
    struct row {
        const char* name;
        bool hold_marker;
        ending end;
    };
    const row rows[] = {
        {"held at its range file, then written", false, ending::written},
        {"held at its range file, then refused", false, ending::refused},
        {"held at its range file, then written, the reader's listings failing", false, ending::listings_fail},
        {"held at its marker, then written", true, ending::written},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        handles.clear();
        reader = nullptr;
        TearDown();
        SetUp();
        auto forwarding = std::make_shared<morvlog_test::forwarding_writer>(writer_);
        held_writes held(*forwarding, r.hold_marker, r.hold_marker ? 3 : 1);
        std::atomic<int> failing_lists{0};
        forwarding->reader()->fail_lists_if([&failing_lists] { return failing_lists.fetch_sub(1) > 0; });
        writer_ = forwarding;
        start(2);
        std::string folding_failure;
        std::thread folding([&] {
            try {
                while (held.held() == 0) {
                    append(handles[0], 1);
                    await(handles[0].handle->create_transaction());
                }
            } catch (const std::exception& e) {
                folding_failure = e.what();
            }
        });
        ASSERT_TRUE(held.wait_for(1));
        std::string other_failure;
        std::thread other([&] {
            try {
                for (int k = 0; k < 2; ++k) {
                    append(handles[1], 2);
                    await(handles[1].handle->create_transaction());
                }
            } catch (const std::exception& e) {
                other_failure = e.what();
            }
        });
        if (r.hold_marker) {
            // The other writer's fold of the same run waits at its own
            // marker, and is refused.
            ASSERT_TRUE(held.wait_for(2));
            await(reader->refresh());
            held.finish(1, true);
            ASSERT_TRUE(held.wait_for(3));
            held.finish(2, true);
            other.join();
        } else {
            other.join();
            await(reader->refresh());
        }
        held.finish(0, r.end == ending::refused);
        folding.join();
        // A failed fold leaves the small commit it followed stored.
        EXPECT_EQ(folding_failure, "");
        EXPECT_EQ(other_failure, "");
        // The markers' guards remove them in the background.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (marker_stands() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(range_files(), r.end == ending::refused ? 0u : 1u);
        if (r.end == ending::listings_fail) {
            failing_lists = 3;
        }
        check_all();
        ASSERT_FALSE(HasFatalFailure());
        append(handles[1], 1);
        await(handles[1].handle->create_transaction());
        check_all();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_LE(failing_lists.load(), 0);
    }
}

// A heavy compaction runs under the branch's "vacuum" lock with its file
// held while the other writer commits past the compacted commits and the
// reader lists past them; then the file is written (or refused, or the
// reader's next listings or its look-up of the lock fail) and the lock
// dropped. Every handle's next
// refresh gives a fresh open's state, before any writer claims another id
// and after one does, although the file lies below the ids they listed.
TEST_F(concurrent_folds, a_heavy_compaction_file_written_below_the_ids_a_reader_listed_reaches_its_next_refresh)
{
    enum class ending { written, refused, listings_fail, lock_check_fails };
    struct row {
        const char* name;
        int commits_past;
        ending end;
    };
    const row rows[] = {
        {"one commit past it, written", 1, ending::written},
        {"three commits past it, written", 3, ending::written},
        {"one commit past it, refused", 1, ending::refused},
        {"one commit past it, written, the reader's listings failing", 1, ending::listings_fail},
        {"one commit past it, written, the reader's look-up of the lock failing", 1, ending::lock_check_fails},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        handles.clear();
        reader = nullptr;
        TearDown();
        SetUp();
        auto forwarding = std::make_shared<morvlog_test::forwarding_writer>(writer_);
        const std::function<bool(const std::string&)> heavy_file = [](const std::string& path) {
            return path.find("u05f5e0ff") != std::string::npos;
        };
        held_writes held(*forwarding, heavy_file, 1);
        std::atomic<int> failing_lists{0};
        forwarding->reader()->fail_lists_if([&failing_lists] { return failing_lists.fetch_sub(1) > 0; });
        writer_ = forwarding;
        start(2);
        for (int k = 0; k < 2; ++k) {
            append(handles[0], 2);
            await(handles[0].handle->create_transaction());
        }
        check_all();
        ASSERT_FALSE(HasFatalFailure());
        // The reader refreshes once more with nothing new, so that it has
        // refreshed with the compacted commits in hand (the writer has not).
        await(reader->refresh());
        auto vacuum = await(morvlog::lock::acquire(writer_, "b1", "vacuum", 1800));
        ASSERT_TRUE(vacuum.held());
        std::string compaction_failure;
        std::thread compacting([&] {
            try {
                auto t = std::make_shared<morvlog::transaction>();
                t->message = "Heavy compaction";
                await(handles[0].handle->heavy_compact(t));
            } catch (const std::exception& e) {
                compaction_failure = e.what();
            }
        });
        ASSERT_TRUE(held.wait_for(1));
        for (int k = 0; k < r.commits_past; ++k) {
            append(handles[1], 1);
            await(handles[1].handle->create_transaction());
        }
        await(reader->refresh());
        await(handles[1].handle->refresh());
        held.finish(0, r.end == ending::refused);
        compacting.join();
        EXPECT_EQ(compaction_failure.find("refused by the test") != std::string::npos, r.end == ending::refused)
            << compaction_failure;
        await(morvlog::lock::release(std::move(vacuum)));
        if (r.end == ending::listings_fail) {
            failing_lists = 3;
        }
        if (r.end == ending::lock_check_fails) {
            forwarding->reader()->fail_exists = true;
            EXPECT_NE(morvenic_test::failure_text<base::exception>(reader->refresh()).find("injected look-up failure"),
                      std::string::npos);
            forwarding->reader()->fail_exists = false;
        }
        check_all();
        ASSERT_FALSE(HasFatalFailure());
        append(handles[1], 1);
        await(handles[1].handle->create_transaction());
        check_all();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_LE(failing_lists.load(), 0);
    }
}

// Commits go to the log through a writer that refuses the next commit file
// it is given, and a reader whose next listings fail: the refused commit
// fails and keeps its rows, the failed listings are tried again, and the
// next commits and refreshes of every handle return with a fresh open's
// state.
TEST_F(concurrent_folds, a_refused_commit_file_and_failed_listings_leave_the_next_commits_whole)
{
    auto forwarding = std::make_shared<morvlog_test::forwarding_writer>(writer_);
    std::atomic<int> refusals{0};
    std::atomic<int> refused{0};
    forwarding->on_write_exclusive = [&refusals, &refused, inner = forwarding.get()](const std::string& path,
                                                                                     base::read_buffer data) {
        int left = refusals.load();
        while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0 && path.rfind("_morvenic_log/b1/", 0) == 0 && path.find(".jsonl") != std::string::npos) {
            ++refused;
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(storage::storage_provider_error("commit file write refused by the test")));
        }
        return inner->inner().write_exclusive(path, std::move(data));
    };
    std::atomic<int> failing_lists{0};
    forwarding->reader()->fail_lists_if([&failing_lists] { return failing_lists.fetch_sub(1) > 0; });
    writer_ = forwarding;
    start(2);
    for (int k = 0; k < 140; ++k) {
        SCOPED_TRACE(k);
        auto& w = handles[k % 2];
        append(w, 1 + k % 2);
        if (k == 30 || k == 100) {
            refusals = 1;
            EXPECT_NE(morvenic_test::failure_text<base::exception>(w.handle->create_transaction())
                          .find("refused by the test"),
                      std::string::npos);
            refusals = 0;
            EXPECT_TRUE(w.handle->has_uncommitted_changes());
        }
        if (k == 40) {
            failing_lists = 3;
        }
        await(w.handle->create_transaction());
        if (k % 10 == 9 || k == 31 || k == 41 || k == 101) {
            check_all();
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    EXPECT_EQ(refused.load(), 2);
    EXPECT_LE(failing_lists.load(), 0);
    check_all();
    EXPECT_GE(range_files(), 1u);
}

} // namespace
