#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/continuation_target.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::scoped_main_queue;

// How long a task that must not start is given to start anyway.
constexpr auto not_started_within = std::chrono::milliseconds(50);

// A gate that says whether it opened within a short time.
class flag {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool opened_within(std::chrono::milliseconds d)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Returns once the queue has run everything posted before and finished the
// task that said so: `drain` returns while that task is still running, and
// the queue lends no turn until it is over.
bool idle(const scoped_main_queue& main)
{
    if (!main.drain()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + async_test::bounded;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const async::main_queue_turn turn(main.get()); turn.held()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(main_queue_turn, an_idle_queue_lends_its_turn_and_its_work_runs_on_the_calling_thread)
{
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    {
        const async::main_queue_turn turn(main.get());
        ASSERT_TRUE(turn.held());
        EXPECT_TRUE(main.get().is_current_thread());
        EXPECT_TRUE(async::is_main_thread());
        // A continuation for the main queue runs at once, here.
        async::make_fulfilled_promise(1).then([&](int) { ran_on = std::this_thread::get_id(); },
                                              async::targets::main_queue());
        EXPECT_EQ(ran_on, caller);
    }
    EXPECT_FALSE(main.get().is_current_thread());
    // Back on the queue's own thread once the turn is over.
    gate done;
    std::string name;
    async::make_fulfilled_promise(1).then(
        [&](int) {
            name = async_test::current_thread_name();
            done.open();
        },
        async::targets::main_queue());
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(name, "MainQueueThread");
}

TEST(main_queue_turn, is_refused_while_the_queue_has_work_or_the_caller_belongs_to_a_queue)
{
    struct refusal_case {
        std::string name;
        // Runs `attempt` where the case says; the queue is `main`. A task
        // held on the queue waits for `release`, which outlives it.
        std::function<void(const async::queue& main, gate& release, const std::function<void()>& attempt)> arrange;
    };
    const std::vector<refusal_case> cases = {
        {"a task running",
         [](const async::queue& main, gate& release, const std::function<void()>& attempt) {
             ASSERT_TRUE(async_test::hold_worker(main, release));
             attempt();
             release.open();
         }},
        {"the caller is a background worker",
         [](const async::queue&, gate&, const std::function<void()>& attempt) {
             async::bg_queue pool(1);
             gate done;
             pool.submit([&] {
                 attempt();
                 done.open();
             });
             ASSERT_TRUE(done.wait());
         }},
        {"the caller is the queue's own thread",
         [](const async::queue& main, gate&, const std::function<void()>& attempt) {
             gate done;
             main.submit([&] {
                 attempt();
                 done.open();
             });
             ASSERT_TRUE(done.wait());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scoped_main_queue main;
        ASSERT_TRUE(idle(main));
        std::atomic<int> held{-1};
        std::atomic<bool> current_after{true};
        gate release;
        c.arrange(main.get(), release, [&] {
            const bool was_current = main.get().is_current_thread();
            {
                const async::main_queue_turn turn(main.get());
                held = turn.held() ? 1 : 0;
            }
            current_after = main.get().is_current_thread() == was_current;
        });
        ASSERT_TRUE(idle(main));
        EXPECT_EQ(held.load(), 0);
        EXPECT_TRUE(current_after.load());
    }
}

TEST(main_queue_turn, a_queued_task_keeps_its_place_behind_a_running_one)
{
    // The turn is asked for while the queue's thread runs a task with
    // another queued behind it.
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    gate release;
    ASSERT_TRUE(async_test::hold_worker(main.get(), release));
    main.get().submit([] {});
    {
        const async::main_queue_turn turn(main.get());
        EXPECT_FALSE(turn.held());
    }
    release.open();
    ASSERT_TRUE(idle(main));
}

TEST(main_queue_turn, a_second_turn_on_the_same_thread_is_not_taken_and_the_first_holds_on)
{
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    const async::main_queue_turn outer(main.get());
    ASSERT_TRUE(outer.held());
    {
        const async::main_queue_turn inner(main.get());
        EXPECT_FALSE(inner.held());
    }
    EXPECT_TRUE(main.get().is_current_thread());
}

TEST(main_queue_turn, the_queue_is_not_a_main_queue)
{
    async::bg_queue pool(1);
    const async::main_queue_turn turn(pool);
    EXPECT_FALSE(turn.held());
    EXPECT_FALSE(pool.is_current_thread());
}

TEST(main_queue_turn, tasks_posted_during_the_turn_start_once_it_ends)
{
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    flag started;
    {
        const async::main_queue_turn turn(main.get());
        ASSERT_TRUE(turn.held());
        // Posted by another thread, which the turn does not make inline.
        std::thread poster([&] { main.get().submit([&] { started.open(); }); });
        poster.join();
        EXPECT_FALSE(started.opened_within(not_started_within));
    }
    EXPECT_TRUE(started.opened_within(std::chrono::duration_cast<std::chrono::milliseconds>(async_test::bounded)));
}

TEST(main_queue_turn, work_that_throws_in_the_turn_gives_it_back)
{
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    EXPECT_THROW(
        {
            const async::main_queue_turn turn(main.get());
            ASSERT_TRUE(turn.held());
            throw std::runtime_error("failed in the turn");
        },
        std::runtime_error);
    EXPECT_FALSE(main.get().is_current_thread());
    // The queue runs tasks again, and lends its turn again.
    ASSERT_TRUE(idle(main));
    const async::main_queue_turn again(main.get());
    EXPECT_TRUE(again.held());
}

// Several threads take turns while others post to the queue: every piece of
// main-queue work, in a turn or on the queue's thread, changes one plain
// counter, which only one-at-a-time running keeps exact (and which the
// thread sanitizer checks for overlaps). Every thread waits for each task it
// posts, so that the queue is often idle and turns are lent.
TEST(main_queue_turn, turns_and_the_queue_s_own_tasks_never_overlap)
{
    const scoped_main_queue main;
    ASSERT_TRUE(idle(main));
    constexpr long rounds = 2000;
    constexpr int turn_takers = 4;
    constexpr int posters = 2;
    long counter = 0;
    std::atomic<long> turns_taken{0};
    std::atomic<long> posted{0};
    gate go;
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + async_test::bounded;
    for (int t = 0; t < turn_takers; ++t) {
        threads.emplace_back([&] {
            go.wait();
            for (long taken = 0; taken < rounds && std::chrono::steady_clock::now() < deadline;) {
                const async::main_queue_turn turn(main.get());
                if (turn.held()) {
                    const long seen = counter;
                    counter = seen + 1;
                    ++turns_taken;
                    ++taken;
                    continue;
                }
                ++posted;
                auto ran = std::make_shared<gate>();
                main.get().submit([&counter, ran] {
                    ++counter;
                    ran->open();
                });
                ASSERT_TRUE(ran->wait());
            }
        });
    }
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&] {
            go.wait();
            for (long i = 0; i < rounds; ++i) {
                ++posted;
                auto ran = std::make_shared<gate>();
                main.get().submit([&counter, ran] {
                    ++counter;
                    ran->open();
                });
                ASSERT_TRUE(ran->wait());
            }
        });
    }
    go.open();
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(idle(main));
    long total = 0;
    {
        const async::main_queue_turn turn(main.get());
        ASSERT_TRUE(turn.held());
        total = counter;
    }
    EXPECT_EQ(turns_taken.load(), rounds * turn_takers);
    EXPECT_EQ(total, turns_taken.load() + posted.load());
}

} // namespace
