#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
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

} // namespace
