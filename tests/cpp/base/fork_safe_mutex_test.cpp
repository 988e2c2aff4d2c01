// A process-wide mutex that another thread holds while the process forks is
// still usable in the child.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/fork_safe_mutex.hpp"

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

} // namespace
