#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "async/timer_manager.hpp"
#include "test_support.hpp"

namespace {

// In the child only the forking thread exists: timers from before the fork
// never fire there, and the dead queues are released without joining threads
// that do not exist. The parent's queues and timers keep working.
TEST(fork, child_drops_timers_and_releases_dead_queues_parent_carries_on)
{
    async::queue pool = async::bg_queue(2);
    async::queue main = async::main_queue();
    std::atomic<bool> fired{false};
    async_test::gate parent_fired;
    async::timer_manager::schedule(100, [&] {
        fired = true;
        parent_fired.open();
    });

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a hang in the child ends it with a signal
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool timer_stayed_silent = !fired.load();
        pool = async::queue{};
        main = async::queue{};
        _exit(timer_stayed_silent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(parent_fired.wait());
    async_test::gate ran;
    pool.submit([&] { ran.open(); });
    EXPECT_TRUE(ran.wait());
}

// Makes its destruction wait for a lock: stands for a queued task that owns
// a promise or a buffer whose release takes a lock of the parent's.
struct locks_when_destroyed {
    std::shared_ptr<std::mutex> lock;
    explicit locks_when_destroyed(std::shared_ptr<std::mutex> m) : lock(std::move(m)) {}
    locks_when_destroyed(locks_when_destroyed&&) noexcept = default;
    ~locks_when_destroyed()
    {
        if (lock) {
            std::lock_guard hold(*lock);
        }
    }
    void operator()() const {}
};

// A child that releases the parent's dead queues must not destroy the tasks
// they still hold: a thread of the parent held the lock one of them takes at
// the fork, and no thread will ever release it in the child. In the parent
// the queued tasks run once their workers are free.
TEST(fork, child_leaves_the_parents_queued_tasks_alone)
{
    auto held = std::make_shared<std::mutex>();
    async_test::gate holding;
    async_test::gate let_go;
    std::thread holder([&] {
        std::lock_guard hold(*held);
        holding.open();
        let_go.wait();
    });
    ASSERT_TRUE(holding.wait());

    async_test::counter busy;
    async_test::gate free_workers;
    async_test::counter ran;
    async::queue pool = async::bg_queue(1);
    async::queue main = async::main_queue();
    for (const auto& q : {pool, main}) {
        q.submit([&] {
            busy.arrive();
            free_workers.wait();
        });
        q.submit(locks_when_destroyed(held));
        q.submit([&] { ran.arrive(); });
    }
    ASSERT_TRUE(busy.wait_for_count(2));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10); // a hang in the child ends it with a signal
        pool = async::queue{};
        main = async::queue{};
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child hung or failed: status " << status;

    let_go.open();
    holder.join();
    free_workers.open();
    EXPECT_TRUE(ran.wait_for_count(2));
}

// Waits for the child and tells how it ended.
::testing::AssertionResult child_succeeded(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return ::testing::AssertionFailure() << "no child to wait for";
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "child hung or crashed: signal " << WTERMSIG(status);
    }
    if (WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "child failed: status " << WEXITSTATUS(status);
    }
    return ::testing::AssertionSuccess();
}

// Other threads work through task handles, detach promises and replace the
// published queues while the main thread forks again and again, so some fork
// catches one of them holding a process-wide lock of the queues. Each child
// must still release the parent's pool and do the same work on a queue of its
// own; in the parent every task queued around the forks runs.
TEST(fork, child_takes_the_queue_locks_parent_threads_held_at_the_fork)
{
    constexpr int forks = 100;
    // As many handles as the waits on handles have buckets: every bucket's
    // lock is taken over and over.
    constexpr std::size_t handles_per_thread = 16;
    constexpr int threads = 4;

    async::queue pool = async::bg_queue(threads);
    std::atomic<bool> stop{false};
    std::atomic<long> submitted{0};
    std::atomic<long> ran{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::array<async::queue::id_type, handles_per_thread> handles;
            while (!stop.load()) {
                for (auto& h : handles) {
                    submitted.fetch_add(1);
                    pool.submit([&ran] { ran.fetch_add(1); }, 0, &h);
                }
                for (auto& h : handles) {
                    async::queue::wait(h);
                }
                async::detach(async::make_fulfilled_void());
                async::set_general_bg_queue(pool);
                (void)async::general_bg_queue();
            }
        });
    }

    for (int f = 0; f < forks; ++f) {
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (child == 0) {
            alarm(10); // a hang in the child ends it with a signal
            async::queue own = async::bg_queue(2);
            async::set_general_bg_queue(own);
            pool = async::queue{};
            std::atomic<int> done{0};
            std::array<async::queue::id_type, 4 * handles_per_thread> handles;
            for (auto& h : handles) {
                own.submit([&done] { done.fetch_add(1); }, 0, &h);
            }
            for (auto& h : handles) {
                async::queue::wait(h);
            }
            async::detach(async::make_fulfilled_void());
            const bool worked = done.load() == static_cast<int>(handles.size()) && async::general_bg_queue() == own;
            _exit(worked ? 0 : 1);
        }
        const auto result = child_succeeded(child);
        if (!result) {
            ADD_FAILURE() << "fork " << f << ": " << result.message();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    async::set_general_bg_queue({});
    EXPECT_GT(submitted.load(), 0);
    EXPECT_EQ(ran.load(), submitted.load());
}

} // namespace
