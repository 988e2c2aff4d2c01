#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/exit_stop.hpp"
#include "async/main_queue.hpp"
#include "async/timer_manager.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The stop is for good and process-wide, so each case runs in a child
// process of its own and reports there through its exit code: what the
// child's assertions printed shows in the failure.
template <typename Body>
void in_child(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(60); // a hang in the child ends it with a signal
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Work that lasts a little past the stop: the stop waits for it.
TEST(exit_stop, running_tasks_finish_and_nothing_starts_after)
{
    in_child([] {
        async::queue pool = async::bg_queue(2);
        async::queue main = async::main_queue();
        async_test::gate started;
        std::atomic<bool> finished{false};
        pool.submit([&] {
            started.open();
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        ASSERT_TRUE(started.wait());

        EXPECT_TRUE(async::stop_pools_for_exit(10s));
        EXPECT_TRUE(finished.load());
        EXPECT_TRUE(async::pools_stopped_for_exit());

        std::atomic<int> ran{0};
        pool.submit([&] { ++ran; });
        main.submit([&] { ++ran; });
        async::queue late = async::bg_queue(1);
        late.submit([&] { ++ran; });
        async::timer_manager::schedule(1, [&] { ++ran; });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(ran.load(), 0);
        // Releasing a pool whose threads are parked does not wait for them:
        // they never end, and a release that waited would hang the child
        // until its alarm.
        pool = {};
        main = {};
        late = {};
    });
}

// A task that never returns (a request stuck in the kernel) holds the stop
// only up to its bound: at least that long, and a stop that waited for the
// task would hang the child until its alarm.
TEST(exit_stop, stuck_task_holds_the_stop_only_for_its_bound)
{
    in_child([] {
        async::queue pool = async::bg_queue(1);
        async_test::gate started;
        auto never = std::make_shared<async_test::gate>();
        pool.submit([&started, never] {
            started.open();
            static_cast<void>(never->wait());
        });
        ASSERT_TRUE(started.wait());
        const auto before = clock_type::now();
        EXPECT_FALSE(async::stop_pools_for_exit(200ms));
        EXPECT_GE(clock_type::now() - before, 200ms);
    });
}

// A running task that queues its continuation once the stop has begun
// parks there: the continuation never runs, the task goes no further, and
// the stop does not wait for it.
TEST(exit_stop, task_queueing_work_after_the_stop_parks_there)
{
    in_child([] {
        async::queue pool = async::bg_queue(2);
        async_test::gate started;
        async_test::gate go;
        std::atomic<bool> past_submit{false};
        std::atomic<bool> continued{false};
        pool.submit([&] {
            started.open();
            static_cast<void>(go.wait());
            pool.submit([&] { continued = true; });
            past_submit = true;
        });
        ASSERT_TRUE(started.wait());
        std::thread opener([&] {
            while (!async::pools_stopped_for_exit()) {
                std::this_thread::yield();
            }
            go.open();
        });
        // A task that went on past its queueing would never end: the stop
        // would run out its bound.
        EXPECT_TRUE(async::stop_pools_for_exit(10s));
        opener.join();
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(past_submit.load());
        EXPECT_FALSE(continued.load());
    });
}

// Chains of tasks that each queue the next, on every worker, when the stop
// comes: every thread parks at a task's start, at a queueing or at a task's
// end, the stop sees them all parked, and the chains stop moving.
TEST(exit_stop, busy_pools_all_park)
{
    in_child([] {
        async::queue pool = async::bg_queue(4);
        async::queue main = async::main_queue();
        std::atomic<std::int64_t> steps{0};
        struct chain {
            static void step(const async::queue& here, const async::queue& there, std::atomic<std::int64_t>& steps)
            {
                ++steps;
                there.submit([&here, &there, &steps] { step(there, here, steps); });
            }
        };
        for (int i = 0; i < 8; ++i) {
            pool.submit([&] { chain::step(pool, main, steps); });
            pool.submit([&] { chain::step(pool, pool, steps); });
        }
        const auto until = clock_type::now() + 20s;
        while (steps.load() < 1000 && clock_type::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(steps.load(), 1000);
        EXPECT_TRUE(async::stop_pools_for_exit(10s));
        const auto at_stop = steps.load();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(steps.load(), at_stop);
    });
}

// A queue released by another pool's task just before the stop, while the
// queue's own thread runs a task: the release waits for that thread, which
// the stop parks once its task returns. The stop does not wait its bound for
// the releasing task, which goes on to its end.
TEST(exit_stop, queue_released_by_a_task_as_the_stop_comes_does_not_hold_it)
{
    const std::vector<std::pair<const char*, std::function<async::queue()>>> kinds = {
        {"pool", [] { return async::queue(async::bg_queue(2)); }},
        {"main queue", [] { return async::queue(async::main_queue()); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        in_child([&make] {
            async::queue releasing = async::bg_queue(1);
            auto released = std::make_shared<async::queue>(make());
            async_test::gate busy;
            auto busy_go = std::make_shared<async_test::gate>();
            released->submit([&busy, busy_go] {
                busy.open();
                static_cast<void>(busy_go->wait());
            });
            ASSERT_TRUE(busy.wait());
            async_test::gate release_started;
            std::atomic<bool> went_on{false};
            releasing.submit([&release_started, &went_on, released]() mutable {
                release_started.open();
                released.reset();
                went_on = true;
            });
            released.reset();
            ASSERT_TRUE(release_started.wait());
            // The release is waiting for the busy thread by now.
            std::this_thread::sleep_for(100ms);
            std::thread opener([&] {
                while (!async::pools_stopped_for_exit()) {
                    std::this_thread::yield();
                }
                busy_go->open();
            });
            // A release that held the stop would keep the releasing task
            // from its end until the stop's bound ran out.
            EXPECT_TRUE(async::stop_pools_for_exit(5s));
            EXPECT_TRUE(went_on.load());
            opener.join();
        });
    }
}

// Tasks that keep making, using and releasing pools of their own while the
// stop comes: whatever moment it comes at, a release waiting for a worker
// in a task does not hold it, and the tasks park at their next queueing.
TEST(exit_stop, pools_made_and_released_by_tasks_as_the_stop_comes)
{
    in_child([] {
        constexpr int loops = 6;
        async::queue outer = async::bg_queue(loops);
        std::atomic<int> releases{0};
        for (int i = 0; i < loops; ++i) {
            outer.submit([&releases] {
                for (;;) {
                    async::queue inner = async::bg_queue(2);
                    inner.submit([] { std::this_thread::sleep_for(1ms); });
                    inner = {};
                    ++releases;
                }
            });
        }
        const auto until = clock_type::now() + 20s;
        while (releases.load() < 100 && clock_type::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(releases.load(), 100);
        EXPECT_TRUE(async::stop_pools_for_exit(5s));
        const auto at_stop = releases.load();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(releases.load(), at_stop);
    });
}

// Marks the end of a task's captures.
struct end_mark {
    explicit end_mark(std::atomic<bool>& ended) : ended_(ended) {}
    ~end_mark() { ended_ = true; }
    end_mark(const end_mark&) = delete;
    end_mark& operator=(const end_mark&) = delete;

private:
    std::atomic<bool>& ended_;
};

// A task the stop's bound ran out on returns after the stop, as one may in
// the process's last teardown: its thread parks before the task's captures
// end or its error is reported, for what those reach may be gone by then. A
// task that returns within the bound goes on to its end.
TEST(exit_stop, task_returning_after_the_stop_parks_before_its_captures_end)
{
    using runner = std::function<void(async::timer_manager::callback)>;
    const runner on_pool = [](async::timer_manager::callback task) {
        static const async::queue pool = async::bg_queue(1);
        pool.submit(std::move(task));
    };
    const runner on_main_queue = [](async::timer_manager::callback task) {
        static const async::queue main = async::main_queue();
        main.submit(std::move(task));
    };
    const runner on_timer = [](async::timer_manager::callback task) {
        async::timer_manager::schedule(1, std::move(task));
    };
    struct case_ {
        const char* name;
        runner run;
        bool throws;
        bool returns_within_bound;
    };
    const std::vector<case_> cases = {
        {"pool task that returns", on_pool, false, false},
        {"pool task that throws", on_pool, true, false},
        {"main queue task that throws", on_main_queue, true, false},
        {"timer callback that throws", on_timer, true, false},
        {"pool task that returns within the bound", on_pool, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_child([&c] {
            async_test::captured_log log;
            std::atomic<bool> ended{false};
            auto started = std::make_shared<async_test::gate>();
            auto go = std::make_shared<async_test::gate>();
            c.run([mark = std::make_shared<end_mark>(ended), started, go, throws = c.throws] {
                started->open();
                static_cast<void>(go->wait());
                if (throws) {
                    throw std::runtime_error("late failure");
                }
            });
            ASSERT_TRUE(started->wait());
            if (c.returns_within_bound) {
                std::thread opener([&] {
                    while (!async::pools_stopped_for_exit()) {
                        std::this_thread::yield();
                    }
                    go->open();
                });
                EXPECT_TRUE(async::stop_pools_for_exit(5s));
                opener.join();
                EXPECT_TRUE(ended.load());
                return;
            }
            EXPECT_FALSE(async::stop_pools_for_exit(100ms));
            go->open();
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(ended.load());
            EXPECT_EQ(log.messages(), std::vector<std::string>{});
        });
    }
}

// Marks the start and the end of a slow end of a task's captures.
struct slow_end_mark {
    slow_end_mark(std::atomic<bool>& began, std::atomic<bool>& ended) : began_(began), ended_(ended) {}
    ~slow_end_mark()
    {
        began_ = true;
        std::this_thread::sleep_for(700ms);
        ended_ = true;
    }
    slow_end_mark(const slow_end_mark&) = delete;
    slow_end_mark& operator=(const slow_end_mark&) = delete;

private:
    std::atomic<bool>& began_;
    std::atomic<bool>& ended_;
};

// A task that returns within the stop's bound and whose captures take longer
// than the rest of it to end: the stop returns once they have ended, never
// while they are ending (the process's teardown would begin under them).
TEST(exit_stop, stop_waits_for_the_captures_of_a_task_that_returned_in_time)
{
    using runner = std::function<void(async::timer_manager::callback)>;
    const runner on_pool = [](async::timer_manager::callback task) {
        static const async::queue pool = async::bg_queue(1);
        pool.submit(std::move(task));
    };
    const runner on_main_queue = [](async::timer_manager::callback task) {
        static const async::queue main = async::main_queue();
        main.submit(std::move(task));
    };
    const runner on_timer = [](async::timer_manager::callback task) {
        async::timer_manager::schedule(1, std::move(task));
    };
    struct case_ {
        const char* name;
        runner run;
        bool throws;
    };
    const std::vector<case_> cases = {
        {"pool task that returns", on_pool, false},
        {"pool task that throws", on_pool, true},
        {"main queue task that returns", on_main_queue, false},
        {"timer callback that returns", on_timer, false},
        {"timer callback that throws", on_timer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_child([&c] {
            async_test::captured_log log;
            std::atomic<bool> began{false};
            std::atomic<bool> ended{false};
            auto started = std::make_shared<async_test::gate>();
            auto go = std::make_shared<async_test::gate>();
            c.run([mark = std::make_shared<slow_end_mark>(began, ended), started, go, throws = c.throws] {
                started->open();
                static_cast<void>(go->wait());
                if (throws) {
                    throw std::runtime_error("failure in time");
                }
            });
            ASSERT_TRUE(started->wait());
            std::thread opener([&] {
                while (!async::pools_stopped_for_exit()) {
                    std::this_thread::yield();
                }
                std::this_thread::sleep_for(50ms);
                go->open();
            });
            // A bound no task of this case comes near: the task returns in
            // time however loaded the machine, and its captures end in it.
            static_cast<void>(async::stop_pools_for_exit(30s));
            const bool began_at_stop = began.load();
            const bool ended_at_stop = ended.load();
            opener.join();
            EXPECT_TRUE(began_at_stop);
            EXPECT_EQ(ended_at_stop, began_at_stop);
            std::this_thread::sleep_for(800ms);
            EXPECT_EQ(ended.load(), ended_at_stop);
        });
    }
}

// A timer cancelled before the stop and due after it: the timer thread,
// which would drop it as it comes due, parks instead, and its captures
// never end.
TEST(exit_stop, timer_thread_drops_nothing_after_the_stop)
{
    in_child([] {
        std::atomic<bool> ended{false};
        const auto id = async::timer_manager::schedule(300, [mark = std::make_shared<end_mark>(ended)] {});
        async::timer_manager::cancel(id);
        EXPECT_TRUE(async::stop_pools_for_exit(5s));
        std::this_thread::sleep_for(600ms);
        EXPECT_FALSE(ended.load());
    });
}

// Pools released after the stop, as a static one is in the process's last
// teardown: their idle workers wake after that as their waits time out, and
// find the pools as they were, though the memory freed meanwhile is taken
// and written over by the allocator's next users.
TEST(exit_stop, pools_released_after_the_stop_stay_for_their_idle_workers)
{
    in_child([] {
        std::vector<async::queue> pools;
        std::atomic<int> ran{0};
        for (int i = 0; i < 8; ++i) {
            pools.push_back(async::bg_queue(8));
            for (int k = 0; k < 8; ++k) {
                pools.back().submit([&] { ++ran; });
            }
        }
        const auto until = clock_type::now() + 10s;
        while (ran.load() < 64 && clock_type::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ran.load(), 64);
        EXPECT_TRUE(async::stop_pools_for_exit(10s));
        pools.clear();
        std::vector<std::unique_ptr<std::byte[]>> reused;
        for (std::size_t size = 64; size <= 8192; size += 64) {
            for (int k = 0; k < 16; ++k) {
                auto& block = reused.emplace_back(new std::byte[size]);
                std::memset(block.get(), 0x5a, size);
            }
        }
        // The waits double from 20 ms: each worker wakes several times.
        std::this_thread::sleep_for(700ms);
    });
}

// A thread-local object that, as it is destroyed at its thread's end, runs
// a task: it is made before the thread's first task, so it is destroyed
// after what the thread kept for its tasks.
struct task_at_thread_end {
    async_test::gate* other_busy = nullptr;
    ~task_at_thread_end()
    {
        if (other_busy != nullptr && other_busy->wait()) {
            async::impl::enter_task();
            async::impl::leave_task();
        }
    }
};
thread_local task_at_thread_end at_thread_end;

// A thread gives its entry back as it ends, and another thread takes it for
// its own task: a task run later in the first thread's end must not mark
// that entry free, or the stop no longer waits for the second thread's task.
TEST(exit_stop, a_task_at_a_threads_end_leaves_the_entry_it_gave_back)
{
    in_child([] {
        async_test::gate other_busy;
        std::thread ending([&] {
            at_thread_end.other_busy = &other_busy;
            async::impl::enter_task();
            async::impl::leave_task();
        });
        std::atomic<bool> ended{false};
        std::thread other([&] {
            // Only after the first thread gave its entry back.
            while (!ended.load()) {
                std::this_thread::sleep_for(1ms);
            }
            async::impl::enter_task();
            other_busy.open();
            std::this_thread::sleep_for(100h);
        });
        other.detach();
        // The first thread's entry goes back before its thread-local
        // object's end runs its task, which waits for the other's.
        std::this_thread::sleep_for(100ms);
        ended = true;
        ending.join();
        EXPECT_FALSE(async::stop_pools_for_exit(200ms));
    });
}

// Threads start, run tasks and end while the stop comes, and go on starting
// after it: once it returns no task runs, and none starts after.
TEST(exit_stop, stop_sees_every_task_of_threads_that_start_and_end)
{
    in_child([] {
        std::atomic<int> in_tasks{0};
        std::atomic<bool> stopping{false};
        std::vector<std::thread> spawners;
        for (int i = 0; i < 4; ++i) {
            spawners.emplace_back([&] {
                while (!stopping.load()) {
                    std::thread([&] {
                        for (int k = 0; k < 3; ++k) {
                            async::impl::enter_task();
                            ++in_tasks;
                            std::this_thread::yield();
                            --in_tasks;
                            async::impl::leave_task();
                        }
                    }).detach();
                    std::this_thread::sleep_for(200us);
                }
            });
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(async::stop_pools_for_exit(10s));
        EXPECT_EQ(in_tasks.load(), 0);
        stopping = true;
        for (auto& t : spawners) {
            t.join();
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(in_tasks.load(), 0);
    });
}

// A child forked while a task runs has no thread running it: its own exit
// does not wait for that task.
TEST(exit_stop, forked_child_does_not_wait_for_the_parents_tasks)
{
    in_child([] {
        async::queue pool = async::bg_queue(1);
        async_test::gate started;
        auto release = std::make_shared<async_test::gate>();
        pool.submit([&started, release] {
            started.open();
            static_cast<void>(release->wait());
        });
        ASSERT_TRUE(started.wait());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            async::forget_running_tasks_in_child();
            // Waiting for the parent's task, the stop would run out its bound.
            _exit(async::stop_pools_for_exit(5s) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        release->open();
    });
}

} // namespace
