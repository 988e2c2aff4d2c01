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
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);
        const bool locked = mutex.try_lock();
        _exit(locked ? 0 : 1);
    }
    holder.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's mutex is free again too.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

} // namespace
