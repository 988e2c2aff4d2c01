// The container's state lock: reached only while held, never taken twice by
// one thread, and work posted to it runs without waiting for it. Then the
// lock under load: readers of columns while a writer appends, commits, adds
// and drops columns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/container/throw_exception.hpp>
#include <gtest/gtest.h>

#include "heimdall/exceptions.hpp"
#include "morvenic/container_fixture.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::int_column;
using morvenic_test::ints;
using morvenic_test::row_ids_of;
using morvenic_test::texts;

class container_state_lock : public morvenic_test::container_test {
protected:
    std::shared_ptr<morvenic::data_container> with_column()
    {
        auto c = open();
        c->create_column("a", int_column());
        return c;
    }
};

using container_state_lock_death = container_state_lock;

TEST_F(container_state_lock_death, state_reached_without_the_lock_aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto c = with_column();
    EXPECT_DEATH((void)c->row_ids().size(), "invariant failed at [^ ]+:[0-9]+: a data container's state was "
                                            "reached without its state lock");
    EXPECT_DEATH((void)c->columns().size(), "reached without its state lock");
    // A column's container-side state names the line that reached it.
    const auto a = c->writable_column_by_id(c->column_id_by_name("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_DEATH((void)a->datafile_index(), "container_state_lock_test\\.cpp:[0-9]+: a data container's state "
                                            "was reached without its state lock");
    EXPECT_DEATH((void)a->metadata_values().size(), "container_state_lock_test\\.cpp:[0-9]+:");
    EXPECT_DEATH((void)a->sequence_values(), "container_state_lock_test\\.cpp:[0-9]+:");
    c->with_state([&] { EXPECT_TRUE(a->metadata_values().empty()); });
}

TEST_F(container_state_lock_death, taking_the_lock_again_on_its_thread_aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto c = with_column();
    EXPECT_DEATH(c->with_state([&] { return c->row_count(); }), "taken again by the thread that holds it");
    EXPECT_DEATH(c->with_state([&] { return c->column_by_id(c->column_id_by_name_locked("a")); }),
                 "taken again by the thread that holds it");
}

TEST_F(container_state_lock, posted_work_runs_at_once_when_the_lock_is_free)
{
    auto c = with_column();
    bool held = false;
    auto done = c->post_locked([&] {
        held = c->holds_state_lock();
        return 7;
    });
    EXPECT_TRUE(held);
    ASSERT_TRUE(done.is_ready());
    EXPECT_EQ(await(std::move(done)), 7);
    EXPECT_FALSE(c->holds_state_lock());
}

TEST_F(container_state_lock, work_posted_by_the_holder_runs_after_its_change_and_settles_outside_the_lock)
{
    auto c = with_column();
    std::vector<std::string> steps;
    std::optional<async::promise<void>> posted;
    c->with_state([&] {
        posted =
            c->post_locked([&] { steps.push_back("posted, lock held: " + std::to_string(c->holds_state_lock())); });
        steps.push_back("change");
    });
    ASSERT_TRUE(posted->is_ready());
    // The continuation takes the lock itself: the promise settled after the
    // lock was let go.
    bool continued = false;
    std::move(*posted).then([&] { continued = c->row_count() == 0; }, async::continuation_target::any_thread());
    EXPECT_TRUE(continued);
    EXPECT_EQ(steps, (std::vector<std::string>{"change", "posted, lock held: 1"}));
}

// Holders skip the list of posted work when it looks empty; a task posted
// while another thread holds the lock must still run, by the holder before
// or after it lets the lock go, or by the poster once the lock is free.
TEST_F(container_state_lock, work_posted_while_other_threads_hold_the_lock_always_runs)
{
    auto c = with_column();
    constexpr int posters = 3;
    constexpr int posts_each = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::atomic<int> holds{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            while (!stop.load()) {
                c->with_state([&] { holds.fetch_add(c->holds_state_lock() ? 1 : 0); });
            }
        });
    }
    std::vector<std::thread> posting;
    std::atomic<int> settled{0};
    for (int i = 0; i < posters; ++i) {
        posting.emplace_back([&] {
            for (int k = 0; k < posts_each; ++k) {
                c->post_locked([&] {
                     ran.fetch_add(c->holds_state_lock() ? 1 : 0);
                 }).then([&] { settled.fetch_add(1); }, async::continuation_target::any_thread());
            }
        });
    }
    for (auto& p : posting) {
        p.join();
    }
    stop = true;
    for (auto& h : holders) {
        h.join();
    }
    // No hold is taken after the last one let the lock go: a task left in
    // the list by then was lost.
    EXPECT_EQ(ran.load(), posters * posts_each);
    EXPECT_EQ(settled.load(), posters * posts_each);
    EXPECT_GT(holds.load(), 0);
}

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Threads take the lock in turn, and now and then a holder sleeps in its
// hold, off the processor, as a preempted holder is: every hold is alone,
// every thread gets through, and the waiters behind a sleeping holder sleep
// too rather than burn a processor for the whole hold (three waiters that
// spun would use about three times the time slept). The holds slept in are
// long beside what a loaded machine's preemptions of the holders add.
TEST_F(container_state_lock, waiters_behind_a_holder_off_the_processor_sleep_and_every_hold_is_alone)
{
    auto c = with_column();
    constexpr int threads = 4;
    constexpr int holds_each = 400;
    constexpr int sleep_every = 50;
    constexpr auto slept = std::chrono::milliseconds(20);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<long> cpu_ns{0};
    long counted = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto began = thread_cpu_time();
            for (int k = 0; k < holds_each; ++k) {
                c->with_state([&] {
                    if (inside.exchange(true)) {
                        overlaps.fetch_add(1);
                    }
                    ++counted;
                    if ((k + t * 13) % sleep_every == 0) {
                        std::this_thread::sleep_for(slept);
                    }
                    inside.store(false);
                });
            }
            cpu_ns.fetch_add((thread_cpu_time() - began).count());
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counted, static_cast<long>(threads) * holds_each);
    const auto total_slept = slept * (threads * holds_each / sleep_every);
    EXPECT_LT(std::chrono::nanoseconds(cpu_ns.load()), total_slept) << "the waiters spun behind holders that slept";
}

TEST_F(container_state_lock, a_failure_of_posted_work_fails_its_promise_only)
{
    auto c = with_column();
    auto failed = c->post_locked([]() -> int { throw std::runtime_error("posted work failed"); });
    EXPECT_EQ(morvenic_test::failure_text<std::runtime_error>(std::move(failed)), "posted work failed");
    EXPECT_EQ(c->row_count(), 0u);
}

TEST_F(container_state_lock, a_lookup_keeps_a_dropped_column_alive_for_its_reader)
{
    auto c = with_column();
    c->create_column("b", int_column());
    await(c->append_rows({{"a", ints({1, 2})}, {"b", ints({3, 4})}}));
    const auto b = c->column_by_id(c->column_id_by_name("b"));
    const auto at_one = c->column_view_at(1);
    c->drop_column(b->id());
    EXPECT_EQ(b->name(), "b");
    EXPECT_EQ(at_one->name(), "b");
    EXPECT_EQ(b->size(), 2);
    EXPECT_THROW((void)c->column_by_id(b->id()), heimdall::column_does_not_exist);
    EXPECT_THROW((void)c->column_id_by_name("b"), heimdall::column_does_not_exist);
    EXPECT_THROW((void)c->column_view_at(1), boost::container::out_of_range);
}

// Readers of every kind of column lookup and read race a writer that
// appends, commits, and adds and drops a column each round. Rows are only
// appended, so every row a reader saw counted is there with its value: row
// r holds r in "a" and "r<r>" in "t".
TEST_F(container_state_lock, readers_see_whole_columns_while_a_writer_appends_commits_adds_and_drops)
{
    auto c = open();
    c->create_column("a", int_column());
    c->create_column("t", morvenic_core::type::make_text());
    constexpr int rounds = 24;
    constexpr int rows_per_round = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};

    const auto check = [&](bool ok, const std::string& what) {
        if (!ok && failures.fetch_add(1) < 5) {
            ADD_FAILURE() << what;
        }
    };

    const auto reader = [&](int which) {
        while (!stop.load()) {
            try {
                const auto a = c->column_by_id(c->column_id_by_name("a"));
                const auto t = c->column_by_id(c->column_id_by_name("t"));
                check(a->name() == "a" && t->name() == "t", "names of the lasting columns changed");
                const auto n = std::min(a->size(), t->size());
                if (n > 0) {
                    const auto row = (which * 7 + reads.load()) % n;
                    const auto value = await(a->request_sample(row, {}));
                    check(value.value<std::int64_t>(0) == row, "row " + std::to_string(row) + " of a");
                    const auto range =
                        nd::to_json(await(t->request_range(0, std::min<std::int64_t>(n, 4), {}, nullptr))).dump();
                    check(range.rfind("[\"r0\"", 0) == 0, "the first rows of t read " + range);
                }
                // Positions move as columns come and go: a position may be
                // gone, never half there.
                const auto count = c->column_count();
                for (std::int32_t i = 0; i < count; ++i) {
                    try {
                        const auto view = c->column_view_at(i);
                        const auto name = view->name();
                        check(!name.empty(), "a column without a name at " + std::to_string(i));
                        (void)view->type();
                        (void)view->chunks_count();
                        check(view->size() >= 0, "a negative size");
                    } catch (const boost::container::out_of_range&) {
                    }
                }
                check(c->schema_view()->size() >= 2, "the lasting columns left the schema");
                (void)c->row_count();
                reads.fetch_add(1);
            } catch (const std::exception& e) {
                check(false, std::string("a reader failed: ") + e.what());
            }
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back(reader, i);
    }
    std::int64_t next = 0;
    try {
        for (int round = 0; round < rounds; ++round) {
            const auto extra = "x" + std::to_string(round);
            c->create_column(extra, int_column(), nd::array(std::int64_t{-1}));
            std::vector<std::int64_t> values;
            std::vector<std::string> names;
            for (int k = 0; k < rows_per_round; ++k, ++next) {
                values.push_back(next);
                names.push_back("r" + std::to_string(next));
            }
            icm::vector<nd::array> text_rows;
            for (const auto& name : names) {
                text_rows.push_back(nd::make_string_array(name));
            }
            await(c->append_rows({{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(
                                            icm::vector<std::int64_t>(values.begin(), values.end()),
                                            icm::shape{static_cast<std::int64_t>(values.size())})},
                                  {"t", nd::impl::make_dynamic_array(std::move(text_rows))}}));
            if (round % 3 == 2) {
                await(c->create_transaction());
            }
            c->drop_column(c->column_id_by_name(extra));
        }
        await(c->create_transaction());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the writer failed: " << e.what();
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(c->row_count(), static_cast<std::uint64_t>(rounds * rows_per_round));
    const auto fresh = open_fresh();
    EXPECT_EQ(fresh->column_count(), 2);
    EXPECT_EQ(rows_of(*fresh, "a").substr(0, 8), "[0,1,2,3");
    EXPECT_EQ(row_ids_of(*fresh).size(), static_cast<std::uint64_t>(rounds * rows_per_round));
}

// A container that catches up with another one's commits while threads read
// it: every refresh shows whole commits, each row the value written to it.
TEST_F(container_state_lock, readers_of_a_refreshing_container_see_whole_commits_of_another_writer)
{
    auto w = open();
    w->create_column("a", int_column());
    await(w->create_transaction());
    auto r = open();
    constexpr int commits = 40;
    constexpr int rows_per_commit = 5;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> reads{0};
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok && failures.fetch_add(1) < 5) {
            ADD_FAILURE() << what;
        }
    };
    const auto refresher = [&] {
        while (!stop.load()) {
            try {
                (void)await(r->refresh());
            } catch (const std::exception& e) {
                check(false, std::string("a refresh failed: ") + e.what());
            }
        }
    };
    const auto reader = [&] {
        while (!stop.load()) {
            try {
                const auto a = r->column_by_id(r->column_id_by_name("a"));
                const auto n = static_cast<std::int64_t>(a->size());
                check(n % rows_per_commit == 0, "a part of a commit: " + std::to_string(n) + " rows");
                if (n > 0) {
                    const auto values = await(a->request_range(0, n, {}, nullptr));
                    for (std::int64_t i = 0; i < n; ++i) {
                        check(values[i].value<std::int64_t>(0) == i, "row " + std::to_string(i) + " of a");
                    }
                }
                reads.fetch_add(1);
            } catch (const std::exception& e) {
                check(false, std::string("a reader failed: ") + e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(refresher);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    try {
        std::vector<std::int64_t> values;
        for (int k = 0; k < commits; ++k) {
            values.clear();
            for (int i = 0; i < rows_per_commit; ++i) {
                values.push_back(k * rows_per_commit + i);
            }
            await(w->append_rows(
                {{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(
                           icm::vector<std::int64_t>(values.begin(), values.end()), icm::shape{rows_per_commit})}}));
            await(w->create_transaction());
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the writer failed: " << e.what();
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0);
    (void)await(r->refresh());
    EXPECT_EQ(r->row_count(), static_cast<std::uint64_t>(commits * rows_per_commit));
    const auto a = r->column_by_id(r->column_id_by_name("a"));
    const auto values = await(a->request_range(0, commits * rows_per_commit, {}, nullptr));
    for (std::int64_t i = 0; i < commits * rows_per_commit; ++i) {
        ASSERT_EQ(values[i].value<std::int64_t>(0), i);
    }
}

} // namespace

namespace {

// The stamps a reader's tables of stored rows are made for, read under the
// lock: the row ids' and column a's.
std::pair<std::uint64_t, std::uint64_t> stamps_of(const morvenic::data_container& c)
{
    return c.with_state([&] {
        const auto column = c.column_by_id_locked(c.column_id_by_name_locked("a"));
        return std::make_pair(c.row_ids().change_stamp(), column->change_stamp());
    });
}

} // namespace

// A reader that refreshes before every query keeps its state's stamps while
// no commit comes, so the tables of its stored rows are not made again; a
// commit renews them, and the rows read then are the ones written.
TEST_F(container_state_lock, a_refresh_that_finds_no_commit_keeps_the_stamps_a_new_commit_renews_them)
{
    auto w = with_column();
    const auto append = [&](std::int64_t first) {
        await(w->append_rows({{"a", nd::impl::make_vector_array_with_shape<std::int64_t>(
                                        icm::vector<std::int64_t>{first, first + 1, first + 2}, icm::shape{3})}}));
        await(w->create_transaction());
    };
    append(0);
    auto r = open();
    EXPECT_EQ(rows_of(*r, "a"), "[0,1,2]");
    const auto first = stamps_of(*r);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        (void)await(r->refresh());
        EXPECT_EQ(stamps_of(*r), first);
        EXPECT_EQ(rows_of(*r, "a"), "[0,1,2]");
    }
    append(3);
    (void)await(r->refresh());
    const auto second = stamps_of(*r);
    EXPECT_NE(second.second, first.second);
    EXPECT_EQ(rows_of(*r, "a"), "[0,1,2,3,4,5]");
    (void)await(r->refresh());
    EXPECT_EQ(stamps_of(*r), second);
}
