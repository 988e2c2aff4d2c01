/*
 * Checks the order in which a single-threaded queue runs its tasks, and what a task's handle
 * reports while the task is queued, running or gone. Tests usually park the only thread in a task
 * that waits on a gate, so later submissions pile up and can be counted, erased or re-prioritised
 * before the gate opens. Tasks capture gates, journals and flags of the test by reference, so a
 * test has to see its tasks finish or be dropped before it returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::journal;

// Largest value of std::int32_t, so no other priority can rank above it; it can only tie with
// itself.
constexpr std::int32_t urgent = 2147483647;

// A queue whose single thread runs tasks one at a time, in its own order.
struct queue_kind {
    std::string name;
    // A factory rather than a queue, so that each case of a test builds its own and starts with
    // nothing pending.
    std::function<async::queue()> make;
};

class single_thread_queue : public ::testing::TestWithParam<queue_kind> {};

// Holds the queue's only thread inside a task until `release` opens.
void block_thread(const async::queue& q, gate& started, gate& release)
{
    q.submit([&] {
        started.open();
        release.wait();
    });
    // Without this wait the blocking task could still be queued when the caller submits more: a
    // task of higher priority might overtake it, and pending_count() would include it.
    ASSERT_TRUE(started.wait());
}

struct order_case {
    std::string name;
    std::vector<std::int32_t> priorities; // in submission order
    // For priorities {1, 5, 3} this is {1, 2, 0}: index 1 has priority 5, index 2 has 3 and index
    // 0 has 1.
    std::vector<int> expected;            // submission indices, in run order
};

TEST_P(single_thread_queue, runs_tasks_by_priority_urgent_first_and_equal_oldest_first)
{
    const std::vector<order_case> cases = {
        {"equal priorities run oldest first", {3, 3, 3, 3}, {0, 1, 2, 3}},
        {"higher priority first", {1, 5, 3}, {1, 2, 0}},
        {"urgent after ten ordinary runs first",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, urgent},
         {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"urgent tasks keep their own order", {7, urgent, 9, urgent, 7}, {1, 3, 2, 0, 4}},
        {"negative priorities after zero", {-5, 0, -1}, {1, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = GetParam().make();
        gate started, release;
        block_thread(q, started, release);
        journal<int> ran;
        async_test::counter done;
        for (int i = 0; i < static_cast<int>(c.priorities.size()); ++i) {
            // The index is captured by value because the loop has moved on by the time the task
            // runs.
            q.submit(
                [&, i] {
                    ran.add(i);
                    // Arrives after the journal entry is written, so a full count means that the
                    // journal is complete.
                    done.arrive();
                },
                c.priorities[static_cast<std::size_t>(i)]);
        }
        // The blocking task is already running and therefore not counted.
        EXPECT_EQ(q.pending_count(), c.priorities.size());
        release.open();
        ASSERT_TRUE(done.wait_for_count(static_cast<int>(c.priorities.size())));
        EXPECT_EQ(ran.entries(), c.expected);
    }
}

TEST_P(single_thread_queue, handle_reprioritises_erases_and_reports_gone_tasks)
{
    auto q = GetParam().make();
    gate started, release;
    block_thread(q, started, release);

    journal<std::string> ran;
    async_test::counter done;
    async::queue::id_type a, b, c;
    q.submit(
        [&] {
            ran.add("a");
            done.arrive();
        },
        1, &a);
    q.submit(
        [&] {
            ran.add("b");
            done.arrive();
        },
        2, &b);
    q.submit(
        [&] {
            ran.add("c");
            done.arrive();
        },
        3, &c);

    EXPECT_EQ(async::queue::priority(a), 1);
    // Moves a from last to first: at 10 it passes c at 3, which gives the order a, c instead of c,
    // a.
    async::queue::set_priority(a, 10);
    EXPECT_EQ(async::queue::priority(a), 10);
    async::queue::erase(b);
    EXPECT_EQ(b.holder.load(), nullptr);
    EXPECT_EQ(async::queue::priority(b), -1);
    EXPECT_EQ(q.pending_count(), 2u);

    release.open();
    ASSERT_TRUE(done.wait_for_count(2));
    // The counter is reached from inside the task bodies, so a task may still be finishing;
    // waiting on the handles makes the checks for gone tasks below reliable.
    async::queue::wait(a);
    async::queue::wait(c);
    EXPECT_EQ(ran.entries(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(async::queue::priority(a), -1);
    EXPECT_FALSE(async::queue::detach(a));
}

TEST_P(single_thread_queue, running_task_is_neither_erased_nor_reprioritised)
{
    auto q = GetParam().make();
    gate started, release;
    async::queue::id_type running;
    // A plain bool is enough because it is read only after erase_or_wait has returned.
    bool finished = false;
    q.submit(
        [&] {
            started.open();
            release.wait();
            finished = true;
        },
        4, &running);
    ASSERT_TRUE(started.wait());

    async::queue::set_priority(running, 9);
    EXPECT_EQ(async::queue::priority(running), 4);
    async::queue::erase(running);
    // The handle stays attached, so the running task can still be waited for.
    EXPECT_NE(running.holder.load(), nullptr);

    // erase_or_wait of a running task returns only after it finished.
    std::thread opener([&] { release.open(); });
    // The gate is opened from a second thread because this one may already be blocked here.
    async::queue::erase_or_wait(running);
    EXPECT_TRUE(finished);
    EXPECT_EQ(running.holder.load(), nullptr);
    opener.join();
}

TEST_P(single_thread_queue, clear_drops_queued_tasks_and_releases_their_handles)
{
    auto q = GetParam().make();
    gate started, release;
    block_thread(q, started, release);
    bool ran = false;
    async::queue::id_type h;
    q.submit([&] { ran = true; }, 0, &h);
    q.submit([&] { ran = true; });
    // The blocking task is running at this point, so only the two queued tasks are dropped.
    q.clear();
    EXPECT_EQ(q.pending_count(), 0u);
    EXPECT_EQ(h.holder.load(), nullptr);
    async::queue::wait(h); // returns at once
    release.open();

    gate after;
    // Has the same default priority as the second dropped task but is younger, so that task, had
    // it survived, would have run first and set ran.
    q.submit([&] { after.open(); });
    ASSERT_TRUE(after.wait());
    EXPECT_FALSE(ran);
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(queues, single_thread_queue,
                         ::testing::Values(queue_kind{"main", [] { return async::queue(async::main_queue()); }},
                                           queue_kind{"pool_of_one", [] { return async::queue(async::bg_queue(1)); }}),
                         [](const auto& info) { return info.param.name; });

} // namespace
