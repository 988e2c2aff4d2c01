#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/exception.hpp"
#include "async/impl/unbounded_idle_waits.hpp"
#include "async/main_queue.hpp"
#include "async/when_all.hpp"
#include "test_support.hpp"

namespace {

using async_test::counter;
using async_test::gate;
using async_test::journal;

// While one lives, idle workers sleep until something wakes them, never
// looking again by themselves: a task that waits for such a look never
// starts, and the bounded wait for it fails, however loaded the machine.
class idle_workers_sleep_until_woken {
public:
    idle_workers_sleep_until_woken() { async::impl::set_unbounded_idle_waits(true); }
    ~idle_workers_sleep_until_woken() { async::impl::set_unbounded_idle_waits(false); }
    idle_workers_sleep_until_woken(const idle_workers_sleep_until_woken&) = delete;
    idle_workers_sleep_until_woken& operator=(const idle_workers_sleep_until_woken&) = delete;
};

// Whether `n` workers came to sleep in such a wait within the tests' bound.
bool asleep(int n)
{
    const auto until = std::chrono::steady_clock::now() + async_test::bounded;
    while (async::impl::workers_asleep_without_deadline() < n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Occupies every worker of `q` with a task that waits for `release`; returns
// once all of them run, each on its own worker.
std::vector<std::string> occupy_all_workers(const async::queue& q, gate& release,
                                            std::function<gate&(const std::string&)> pick_gate = nullptr)
{
    const int n = q.thread_count();
    counter started;
    journal<std::string> names;
    for (int i = 0; i < n; ++i) {
        q.submit([&, pick_gate] {
            const auto name = async_test::current_thread_name();
            names.add(name);
            started.arrive();
            (pick_gate ? pick_gate(name) : release).wait();
        });
    }
    EXPECT_TRUE(started.wait_for_count(n));
    auto out = names.entries();
    std::sort(out.begin(), out.end());
    return out;
}

TEST(bg_queue, workers_are_named_from_the_pool_name_and_index)
{
    async::bg_queue q(12);
    gate release;
    const auto names = occupy_all_workers(q, release);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back("B_" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    release.open();
}

TEST(main_queue, thread_is_named_main_queue_thread)
{
    async::main_queue q;
    journal<std::string> name;
    gate done;
    q.submit([&] {
        name.add(async_test::current_thread_name());
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(name.entries(), std::vector<std::string>{"MainQueueThread"});
}

TEST(bg_queue, pool_of_zero_or_fewer_workers_keeps_one_and_runs_tasks)
{
    for (int requested : {0, -3}) {
        SCOPED_TRACE(requested);
        async::bg_queue created(requested);
        EXPECT_EQ(created.thread_count(), 1);
        EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(created, [] { return 7; })).get(), 7);

        async::bg_queue resized(3);
        resized.set_thread_count(requested);
        EXPECT_EQ(resized.thread_count(), 1);
        EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(resized, [] { return 8; })).get(), 8);
    }
}

TEST(bg_queue, waiting_from_a_task_for_work_on_its_own_worker_throws)
{
    async::bg_queue q(1);
    async::queue::id_type later;
    journal<std::string> errors;
    gate done;
    q.submit([&] {
        q.submit([] {}, 0, &later); // queued behind the running task, same worker
        for (auto wait : {&async::queue::wait, &async::queue::erase_or_wait}) {
            try {
                wait(later);
                errors.add("no error");
            } catch (const async::wait_on_same_thread& e) {
                errors.add(e.what());
            }
        }
        done.open();
    });
    ASSERT_TRUE(done.wait());
    // erase_or_wait erased the queued task instead of waiting for it.
    EXPECT_EQ(errors.entries(), (std::vector<std::string>{"Cannot wait on the same thread", "no error"}));
    EXPECT_EQ(later.holder.load(), nullptr);
}

TEST(bg_queue, waiting_for_a_running_task_of_the_own_worker_throws)
{
    async::bg_queue q(1);
    async::queue::id_type self;
    journal<std::string> errors;
    gate may_start, done;
    q.submit(
        [&] {
            may_start.wait();
            for (auto wait : {&async::queue::wait, &async::queue::erase_or_wait}) {
                try {
                    wait(self);
                } catch (const async::wait_on_same_thread& e) {
                    errors.add(e.what());
                }
            }
            done.open();
        },
        0, &self);
    may_start.open();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(errors.entries(), std::vector<std::string>(2, "Cannot wait on the same thread"));
}

TEST(main_queue, waiting_on_the_main_queue_thread_throws)
{
    async::main_queue q;
    journal<std::string> errors;
    gate done;
    async::queue::id_type other;
    q.submit([&] {
        q.submit([] {}, 0, &other);
        try {
            async::queue::wait(other);
        } catch (const async::wait_on_same_thread& e) {
            errors.add(e.what());
        }
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(errors.entries(), std::vector<std::string>{"Cannot wait on the same thread"});
    async::queue::wait(other); // from another thread: fine
    EXPECT_EQ(other.holder.load(), nullptr);
}

TEST(bg_queue, a_task_on_another_worker_is_waited_for_and_a_stolen_task_keeps_its_handle)
{
    async::bg_queue q(2);
    gate release_0, release_1;
    occupy_all_workers(q, release_0,
                       [&](const std::string& name) -> gate& { return name == "B_0" ? release_0 : release_1; });

    // Pushes go round-robin from a fresh counter: this third push lands on
    // B_0, behind its blocked task.
    async::queue::id_type stolen;
    journal<std::string> ran_on;
    q.submit([&] { ran_on.add(async_test::current_thread_name()); }, 0, &stolen);
    EXPECT_EQ(async::queue::priority(stolen), 0);
    async::queue::set_priority(stolen, 3);
    EXPECT_EQ(async::queue::priority(stolen), 3);

    std::thread waiter([&] {
        async::queue::wait(stolen);
        EXPECT_EQ(ran_on.entries().size(), 1u);
    });
    // B_1 frees up first and steals the task from the still busy B_0.
    release_1.open();
    waiter.join();
    EXPECT_EQ(ran_on.entries(), std::vector<std::string>{"B_1"});
    EXPECT_EQ(stolen.holder.load(), nullptr);
    release_0.open();
}

TEST(bg_queue, a_task_whose_turn_falls_on_a_busy_worker_runs_on_a_free_one)
{
    // One worker stays inside a task until the end; the other ran one task
    // and sleeps, and never wakes by itself. When the next push's turn falls
    // on the busy worker, the task must not wait for it, nor for the free
    // one to wake by itself and steal it: the push hands it over.
    idle_workers_sleep_until_woken sleep_until_woken;
    async::bg_queue q(2);
    gate release;
    counter busy;
    journal<std::string> held_on;
    q.submit([&] {
        held_on.add(async_test::current_thread_name());
        busy.arrive();
        release.wait();
    });
    ASSERT_TRUE(busy.wait_for_count(1));
    // A worker still starting up counts as busy, so the first task may have
    // gone to B_1; the free worker is the other one.
    const std::string free_worker = held_on.entries() == std::vector<std::string>{"B_0"} ? "B_1" : "B_0";
    counter first;
    q.submit([&] { first.arrive(); });
    ASSERT_TRUE(first.wait_for_count(1));
    ASSERT_TRUE(asleep(1));
    journal<std::string> ran_on;
    counter second;
    q.submit([&] {
        ran_on.add(async_test::current_thread_name());
        second.arrive();
    });
    ASSERT_TRUE(second.wait_for_count(1));
    EXPECT_EQ(ran_on.entries(), std::vector<std::string>{free_worker});
    release.open();
}

TEST(bg_queue, a_free_worker_whose_lock_another_thread_holds_for_a_moment_still_takes_the_task)
{
    // As in the case above, one worker stays inside a task and the other
    // sleeps and never wakes by itself. This time another thread holds the
    // free worker's lock as the push comes, as a push, a steal or a lookup
    // does for a moment: the worker is still free, and the task must start
    // on it once the lock is let go, not behind the busy worker's task nor
    // at a look of the free one's own.
    gate release, unlock;
    idle_workers_sleep_until_woken sleep_until_woken;
    counter busy, ran;
    journal<std::string> held_on, ran_on;
    async::bg_queue q(2);
    auto* pool = async::bg_queue::of(q);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(asleep(2));
    int pushes = 0;
    q.submit([&] {
        held_on.add(async_test::current_thread_name());
        busy.arrive();
        release.wait();
    });
    ++pushes;
    ASSERT_TRUE(busy.wait_for_count(1));
    const int busy_index = held_on.entries() == std::vector<std::string>{"B_0"} ? 0 : 1;
    const int free_index = 1 - busy_index;
    // Every push takes the next turn of one counter; the push under test has
    // its turn on the busy worker, so that only a push that misses the free
    // worker queues it there. The free worker runs the pushes before it.
    do {
        counter warm;
        q.submit([&] { warm.arrive(); });
        ++pushes;
        ASSERT_TRUE(warm.wait_for_count(1));
    } while (pushes % 2 != busy_index);
    ASSERT_TRUE(asleep(1));

    gate locked;
    std::thread holder([&] {
        pool->with_worker_locked(free_index, [&] {
            locked.open();
            unlock.wait();
        });
    });
    ASSERT_TRUE(locked.wait());
    std::thread pusher([&] {
        q.submit([&] {
            ran_on.add(async_test::current_thread_name());
            ran.arrive();
        });
    });
    // Time for the push to meet the held lock; a push that comes later
    // finds the worker free and must hand it the task just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unlock.open();
    holder.join();
    ASSERT_TRUE(ran.wait_for_count(1));
    pusher.join();
    EXPECT_EQ(ran_on.entries(), std::vector<std::string>{"B_" + std::to_string(free_index)});
    release.open();
}

TEST(bg_queue, a_worker_that_finds_a_busy_workers_lock_taken_still_steals_what_it_holds_queued)
{
    // Both workers are inside tasks when a third comes, so it is queued
    // behind the long task of B_0. Then another thread holds B_0's lock for
    // a while, and B_1 finishes its task and looks for work: the queued task
    // must start on B_1 once the lock is let go, not at a later look of B_1's
    // own, which never comes.
    idle_workers_sleep_until_woken sleep_until_woken;
    gate release_long, finish_short, unlock, locked;
    counter started, ran;
    journal<std::string> started_on, ran_on;
    async::bg_queue q(2);
    auto* pool = async::bg_queue::of(q);
    ASSERT_NE(pool, nullptr);
    // Both workers have started and gone idle, so the first two pushes take
    // their turns: B_0, then B_1, and the third queues on B_0.
    ASSERT_TRUE(asleep(2));
    q.submit([&] {
        started_on.add(async_test::current_thread_name());
        started.arrive();
        release_long.wait();
    });
    ASSERT_TRUE(started.wait_for_count(1));
    q.submit([&] {
        started_on.add(async_test::current_thread_name());
        started.arrive();
        finish_short.wait();
    });
    ASSERT_TRUE(started.wait_for_count(2));
    ASSERT_EQ(started_on.entries(), (std::vector<std::string>{"B_0", "B_1"}));
    q.submit([&] {
        ran_on.add(async_test::current_thread_name());
        ran.arrive();
    });
    std::thread holder([&] {
        pool->with_worker_locked(0, [&] {
            locked.open();
            unlock.wait();
        });
    });
    ASSERT_TRUE(locked.wait());
    finish_short.open();
    // Time for B_1 to end its task and meet the held lock; if it comes
    // later, it finds the queued task all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ran.count(), 0);
    unlock.open();
    holder.join();
    ASSERT_TRUE(ran.wait_for_count(1));
    EXPECT_EQ(ran_on.entries(), std::vector<std::string>{"B_1"});
    release_long.open();
}

TEST(bg_queue, a_packed_pool_hands_tasks_that_come_one_at_a_time_to_the_same_worker)
{
    // Each task is waited for, and its worker back asleep, before the next
    // is pushed: a packed pool runs them all on its first worker, while a
    // spreading pool takes its workers in turn. With the first worker kept
    // busy, a packed pool uses the next one.
    struct case_t {
        const char* name;
        async::bg_queue::placement where;
        bool hold_first;
        // The worker that runs nearly every task, or "" when they spread.
        std::string usual;
    };
    const std::vector<case_t> cases = {
        {"packed", async::bg_queue::placement::packed, false, "B_0"},
        {"packed, first worker busy", async::bg_queue::placement::packed, true, "B_1"},
        {"spread", async::bg_queue::placement::spread, false, ""},
    };
    constexpr int tasks = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the pool, so that the pool's workers are joined
        // before what their tasks touch goes.
        gate release;
        counter held;
        journal<std::string> held_on;
        idle_workers_sleep_until_woken sleep_until_woken;
        async::bg_queue q(4, false, c.where);
        // Until every worker has started and gone idle, a push may find the
        // first one still starting and pass it by.
        ASSERT_TRUE(asleep(4));
        int free_workers = 4;
        if (c.hold_first) {
            q.submit([&] {
                held_on.add(async_test::current_thread_name());
                held.arrive();
                release.wait();
            });
            ASSERT_TRUE(held.wait_for_count(1));
            ASSERT_EQ(held_on.entries(), std::vector<std::string>{"B_0"});
            free_workers = 3;
        }
        std::map<std::string, int> runs_on;
        for (int i = 0; i < tasks; ++i) {
            counter ran;
            journal<std::string> on;
            q.submit([&] {
                on.add(async_test::current_thread_name());
                ran.arrive();
            });
            ASSERT_TRUE(ran.wait_for_count(1));
            ++runs_on[on.entries().front()];
            // The worker leaves the task's end and sleeps before the next
            // push looks for a free one.
            ASSERT_TRUE(asleep(free_workers));
        }
        if (c.usual.empty()) {
            // Each worker in turn: every one of them equally often.
            EXPECT_EQ(runs_on.size(), 4U);
            for (const auto& [name, count] : runs_on) {
                EXPECT_EQ(count, tasks / 4) << name;
            }
        } else {
            EXPECT_EQ(runs_on, (std::map<std::string, int>{{c.usual, tasks}}));
        }
        release.open();
    }
}

TEST(bg_queue, tasks_pushed_from_many_threads_among_long_ones_each_run_once)
{
    // Eight threads push short tasks and, now and then, a long one, so that
    // pushes meet workers that are busy, free, just woken and stealing.
    constexpr int threads = 8;
    constexpr int per_thread = 3000;
    for (const auto where : {async::bg_queue::placement::spread, async::bg_queue::placement::packed}) {
        SCOPED_TRACE(where == async::bg_queue::placement::packed ? "packed" : "spread");
        async::bg_queue q(4, false, where);
        std::vector<std::atomic<int>> runs(threads * per_thread);
        counter done;
        std::vector<std::thread> pushers;
        for (int t = 0; t < threads; ++t) {
            pushers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    const int id = t * per_thread + i;
                    q.submit([&, id] {
                        if (id % 500 == 0) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                        runs[static_cast<std::size_t>(id)].fetch_add(1);
                        done.arrive();
                    });
                }
            });
        }
        for (auto& p : pushers) {
            p.join();
        }
        ASSERT_TRUE(done.wait_for_count(threads * per_thread));
        for (std::size_t id = 0; id < runs.size(); ++id) {
            ASSERT_EQ(runs[id].load(), 1) << id;
        }
    }
}

TEST(bg_queue, no_short_task_waits_behind_a_long_one_while_a_worker_is_idle)
{
    // Six threads push small bursts of short tasks and, now and then, a long
    // one that lasts until every short task of its round has run; at most
    // three long tasks run at once, so one of the four workers is always
    // free of them. Idle workers never wake by themselves, and another
    // thread keeps counting the queued tasks, taking each worker's lock for
    // a moment. A short task left behind a long one while a worker is idle
    // never runs: its round never ends, and the wait for its burst fails.
    constexpr int threads = 6;
    constexpr int rounds = 40;
    constexpr int burst = 3;
    constexpr int workers = 4;
    constexpr int most_long = workers - 1;
    for (const auto where : {async::bg_queue::placement::spread, async::bg_queue::placement::packed}) {
        SCOPED_TRACE(where == async::bg_queue::placement::packed ? "packed" : "spread");
        std::atomic<int> long_running{0};
        std::vector<std::atomic<int>> runs(threads * rounds * burst);
        counter long_done;
        std::atomic<int> long_pushed{0};
        std::mutex rounds_mutex;
        std::condition_variable round_ended;
        int rounds_ended = 0;
        idle_workers_sleep_until_woken sleep_until_woken;
        async::bg_queue q(workers, false, where);
        std::atomic<bool> pushing{true};
        std::thread counting([&] {
            while (pushing.load()) {
                (void)q.pending_count();
                std::this_thread::yield();
            }
        });
        std::barrier round_end(threads, [&]() noexcept {
            std::lock_guard lock(rounds_mutex);
            ++rounds_ended;
            round_ended.notify_all();
        });
        std::vector<std::thread> pushers;
        for (int t = 0; t < threads; ++t) {
            pushers.emplace_back([&, t] {
                for (int r = 0; r < rounds; ++r) {
                    int running = long_running.load();
                    if ((r + t) % 4 == 0 && running < most_long &&
                        long_running.compare_exchange_strong(running, running + 1)) {
                        long_pushed.fetch_add(1);
                        q.submit([&, r] {
                            {
                                std::unique_lock lock(rounds_mutex);
                                round_ended.wait_for(lock, async_test::bounded, [&] { return rounds_ended > r; });
                            }
                            long_running.fetch_sub(1);
                            long_done.arrive();
                        });
                    }
                    counter finished;
                    for (int i = 0; i < burst; ++i) {
                        const auto id = static_cast<std::size_t>((t * rounds + r) * burst + i);
                        q.submit([&, id] {
                            runs[id].fetch_add(1);
                            finished.arrive();
                        });
                    }
                    EXPECT_TRUE(finished.wait_for_count(burst));
                    round_end.arrive_and_wait();
                    std::this_thread::sleep_for(std::chrono::milliseconds(r % 3));
                }
            });
        }
        for (auto& p : pushers) {
            p.join();
        }
        pushing.store(false);
        counting.join();
        ASSERT_TRUE(long_done.wait_for_count(long_pushed.load()));
        for (std::size_t id = 0; id < runs.size(); ++id) {
            ASSERT_EQ(runs[id].load(), 1) << id;
        }
    }
}

TEST(bg_queue, escaping_errors_reach_the_error_handler_and_the_worker_goes_on)
{
    async::bg_queue q(1);
    journal<std::string> handled;
    q.set_error_handler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            handled.add(ex.what());
        }
    });
    q.submit([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(q, [] { return 1; })).get(), 1);
    EXPECT_EQ(handled.entries(), std::vector<std::string>{"boom"});
}

TEST(bg_queue, shrinking_runs_tasks_left_on_retired_workers_and_joined_promises_complete)
{
    async_test::scoped_main_queue main;
    async::bg_queue q(8);
    gate kept_release, retired_release;
    const auto names = occupy_all_workers(q, kept_release, [&](const std::string& name) -> gate& {
        return name == "B_0" || name == "B_1" ? kept_release : retired_release;
    });
    ASSERT_EQ(names.size(), 8u);

    // Every worker is busy, so these stay in the lists they were pushed to:
    // two on each worker, twelve of them on workers about to retire.
    std::vector<async::promise<int>> inputs;
    for (int i = 0; i < 16; ++i) {
        inputs.push_back(async::run_on_bg_queue(q, [i] { return i * i; }));
    }
    auto joined = async::when_all(std::move(inputs));
    auto joined_future = async::to_std_future(joined);

    std::thread shrinker([&] { q.set_thread_count(2); });
    // The retired workers stop once their current task ends; the stop may or
    // may not come first, and either way every queued task must run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    retired_release.open();
    shrinker.join();
    EXPECT_EQ(q.thread_count(), 2);
    kept_release.open();

    ASSERT_EQ(joined_future.wait_for(async_test::bounded), std::future_status::ready);
    const auto values = joined_future.get();
    std::vector<int> expected;
    for (int i = 0; i < 16; ++i) {
        expected.push_back(i * i);
    }
    EXPECT_EQ(values, expected);
}

TEST(bg_queue, growing_adds_named_workers)
{
    async::bg_queue q(2);
    q.set_thread_count(5);
    EXPECT_EQ(q.thread_count(), 5);
    gate release;
    const auto names = occupy_all_workers(q, release);
    EXPECT_EQ(names, (std::vector<std::string>{"B_0", "B_1", "B_2", "B_3", "B_4"}));
    release.open();
}

} // namespace
