// A process-wide mutex that another thread holds while the process forks is
// still usable in the child.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/atfork_handler.hpp"
#include "base/fork_safe_mutex.hpp"
#include "support/fork_beside.hpp"

namespace {

TEST(fork_safe_mutex, a_child_forked_while_another_thread_holds_it_can_lock_it)
{
    base::fork_safe_mutex mutex;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard guard(mutex);
        held = true;
        // The fork below waits for this release instead of copying a locked
        // mutex into the child.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    while (!held) {
        std::this_thread::yield();
    }
    // The child reports through a pipe rather than its exit status, which a
    // thread checker may change for the thread the child did not inherit.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);
        const char locked = mutex.try_lock() ? 'y' : 'n';
        (void)!write(report[1], &locked, 1);
        _exit(0);
    }
    close(report[1]);
    holder.join();
    char locked = 0;
    EXPECT_EQ(read(report[0], &locked, 1), 1);
    close(report[0]);
    EXPECT_EQ(locked, 'y');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The parent's mutex is free again too.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// A fork handler that uses a fork-safe mutex in each of its hooks, as the
// module's handler does with the registries it switches off and on.
struct locking_handler final : base::atfork_handler {
    std::any prepare() override
    {
        std::lock_guard guard(*mutex);
        ++prepared;
        return {};
    }
    void parent(std::any) override
    {
        std::lock_guard guard(*mutex);
        ++resumed;
    }
    void child(std::any) override
    {
        std::lock_guard guard(*mutex);
        ++resumed;
    }

    base::fork_safe_mutex* mutex = nullptr;
    int prepared = 0;
    int resumed = 0;
};

// Handlers registered before the mutex run their hooks while the fork holds
// it; registered after, they run theirs before it is taken and after it is
// released. Neither order may leave the fork waiting on itself, and in both
// the mutex is free again on both sides afterwards.
TEST(fork_safe_mutex, fork_handlers_older_and_newer_than_it_lock_it_in_their_hooks)
{
    auto older = std::make_shared<locking_handler>();
    base::register_atfork_handler(older);
    base::fork_safe_mutex mutex;
    auto newer = std::make_shared<locking_handler>();
    base::register_atfork_handler(newer);
    older->mutex = &mutex;
    newer->mutex = &mutex;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);
        const bool ok = older->resumed == 1 && newer->resumed == 1 && mutex.try_lock();
        const char result = ok ? 'y' : 'n';
        (void)!write(report[1], &result, 1);
        _exit(0);
    }
    close(report[1]);
    char result = 0;
    EXPECT_EQ(read(report[0], &result, 1), 1);
    close(report[0]);
    EXPECT_EQ(result, 'y');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(older->prepared, 1);
    EXPECT_EQ(newer->prepared, 1);
    EXPECT_EQ(older->resumed, 1);
    EXPECT_EQ(newer->resumed, 1);
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Readers hold the shared lock most of the time and a writer takes it
// exclusively now and then; every child forked among them takes it both
// ways and finds what the parent last wrote before the fork, whole.
TEST(fork_safe_shared_mutex, children_forked_beside_readers_and_a_writer_lock_it_both_ways)
{
    base::fork_safe_shared_mutex mutex;
    // Two halves a writer keeps equal; a torn write would show them apart.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> turn{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            if (turn.fetch_add(1, std::memory_order_relaxed) % 8 == 0) {
                std::unique_lock guard(mutex);
                ++first;
                ++second;
                return;
            }
            std::shared_lock guard(mutex);
            if (first != second) {
                torn.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [&] {
            bool ok = false;
            {
                std::shared_lock guard(mutex);
                ok = first == second;
            }
            std::unique_lock guard(mutex);
            ++first;
            ++second;
            return ok;
        });
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_GT(outcome.parent_calls, 0U);
    EXPECT_EQ(torn.load(), 0U);
}

} // namespace
