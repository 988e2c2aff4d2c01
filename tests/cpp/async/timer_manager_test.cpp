/*
 * Checks the order, repetition, cancellation, error handling and thread use of timers. Most tests
 * use the static functions, whose callbacks share one timer thread; the last two build their own
 * timer_manager::impl and count the threads named TimerThread around its life. Callbacks report
 * through gates, journals and atomics captured by reference, so a test has to wait for its last
 * callback before these locals end. That last callback is often a sentinel, a timer with a very
 * low priority or a later due time, which marks the point where the others must be finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/timer_manager.hpp"
#include "test_support.hpp"

namespace {

using async::timer_manager;
using async_test::gate;
using async_test::journal;

// Holds the timer thread inside a callback until `release` opens, so that
// timers added meanwhile are all due when it comes back.
void hold_timer_thread(gate& started, gate& release)
{
    timer_manager::schedule(0, [&] {
        started.open();
        release.wait();
    });
    // Timers added before the callback is known to run could still be handled ahead of it, so the
    // helper returns only after that.
    ASSERT_TRUE(started.wait());
}

TEST(timer_manager, due_timers_run_by_priority_and_cancelled_ones_never)
{
    gate started, release, done;
    hold_timer_thread(started, release);
    journal<std::string> ran;
    timer_manager::schedule(
        0, [&] { ran.add("p5"); }, 5);
    const auto cancelled = timer_manager::schedule(
        0, [&] { ran.add("cancelled"); }, 9);
    timer_manager::schedule(
        0, [&] { ran.add("p7"); }, 7);
    timer_manager::schedule(
        0, [&] { ran.add("p-1"); }, -1);
    // The timer thread is still held, so the timer is certain to be pending when it is cancelled.
    // With priority 9 it would otherwise have run first.
    timer_manager::cancel(cancelled);
    // The lowest priority of all makes this run last, so the journal is complete once done opens.
    timer_manager::schedule(
        0, [&] { done.open(); }, -100);
    release.open();
    ASSERT_TRUE(done.wait());
    // The timers were added as 5, 7, -1 and come out as 7, 5, -1: among due timers the higher
    // number goes first, whatever the order of adding.
    EXPECT_EQ(ran.entries(), (std::vector<std::string>{"p7", "p5", "p-1"}));
}

// What a callback throws is logged with its text, and the thread goes on
// to the next timer.
TEST(timer_manager, failing_callbacks_are_logged_and_later_timers_still_run)
{
    async_test::captured_log log;
    gate done;
    timer_manager::schedule(0, [] { throw std::runtime_error("disk gone"); });
    // A thrown int carries no text, so its log line is the bare message, while the runtime_error
    // adds ": disk gone".
    timer_manager::schedule(0, [] { throw 7; });
    timer_manager::schedule(
        0, [&] { done.open(); }, -100);
    ASSERT_TRUE(done.wait());
    std::vector<std::string> failures;
    for (const auto& line : log.lines()) {
        // The capture receives lines from other loggers as well, so only those of the timer code
        // are compared.
        if (line.logger == "morvenic.async") {
            failures.push_back(line.message);
        }
    }
    // Both failing timers have the same delay and priority; sorting keeps the comparison free of
    // the order in which they ran.
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::string>{"Unexpected error in a timer callback",
                                                  "Unexpected error in a timer callback: disk gone"}));
}

TEST(timer_manager, earlier_due_time_runs_first_whatever_the_priority)
{
    journal<std::string> ran;
    gate done;
    // Due after 300 ms with priority 100, against 1 ms with priority 0 below. Priority decides
    // only between timers that are due together, so this one runs second and can open the gate.
    timer_manager::schedule(
        300,
        [&] {
            ran.add("late");
            done.open();
        },
        100);
    timer_manager::schedule(
        1, [&] { ran.add("early"); }, 0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ran.entries(), (std::vector<std::string>{"early", "late"}));
}

TEST(timer_manager, repeating_timer_cancelled_from_its_own_callback_stops)
{
    std::atomic<int> runs{0};
    std::atomic<timer_manager::timer_id> self{0};
    gate id_known, sentinel;
    // Repeats every 1 ms for up to 60000 ms, so within this test only the cancel can stop it.
    const auto id = timer_manager::add(1, 60000, [&] {
        // The first run may come before add() has returned the identifier. Waiting here makes sure
        // that self is set before cancel() reads it.
        id_known.wait();
        if (++runs == 3) {
            timer_manager::cancel(self.load());
            // Had the cancel failed, the 1 ms timer would run many more
            // times before this one.
            timer_manager::schedule(30, [&] { sentinel.open(); });
        }
    });
    self = id;
    id_known.open();
    ASSERT_TRUE(sentinel.wait());
    EXPECT_EQ(runs.load(), 3);
}

TEST(timer_manager, duration_shorter_than_delay_still_runs_once)
{
    std::atomic<int> runs{0};
    gate sentinel;
    // The duration of 1 ms is over before the first run is due at 2 ms, yet that run must take
    // place. The sentinel at 40 ms leaves time for many more runs if the timer went on repeating.
    timer_manager::add(2, 1, [&] { ++runs; });
    timer_manager::schedule(40, [&] { sentinel.open(); });
    ASSERT_TRUE(sentinel.wait());
    EXPECT_EQ(runs.load(), 1);
}

TEST(timer_manager, repeating_timer_runs_until_its_duration_has_passed)
{
    std::atomic<int> runs{0};
    gate sentinel;
    timer_manager::add(5, 50, [&] { ++runs; });
    timer_manager::schedule(150, [&] { sentinel.open(); });
    ASSERT_TRUE(sentinel.wait());
    const int seen = runs.load();
    // Every 5 ms for 50 ms gives about 10 runs. The lower bound of 2 allows for a slow machine,
    // the upper bound of 11 for one run at the edge.
    EXPECT_GE(seen, 2);
    // A timer that never stopped would have run about 30 times.
    EXPECT_LE(seen, 11);
}

TEST(timer_manager, cancelling_a_finished_timer_leaves_a_reused_slot_alone)
{
    gate first_ran, second_ran;
    const auto first = timer_manager::schedule(0, [&] { first_ran.open(); });
    ASSERT_TRUE(first_ran.wait());
    // Make sure the first timer's slot was freed before the next add.
    gate flushed;
    timer_manager::schedule(0, [&] { flushed.open(); });
    ASSERT_TRUE(flushed.wait());

    // The 5 ms delay is there to keep this timer pending while the old identifier is cancelled.
    const auto second = timer_manager::schedule(5, [&] { second_ran.open(); });
    EXPECT_NE(first, second);
    // The stale identifier must match nothing, even if the second timer sits in the same slot. If
    // it cancelled that timer, second_ran would stay closed and the wait below would fail.
    timer_manager::cancel(first);
    timer_manager::cancel(0xffffffffffffffffull); // unknown identifier
    ASSERT_TRUE(second_ran.wait());
}

// The threads of the process named "TimerThread".
int timer_threads()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        // Callers assert that their first count is at least 0, so an unreadable directory fails
        // the test instead of passing for "no threads".
        return -1;
    }
    while (const dirent* entry = readdir(tasks)) {
        // Skips "." and ".."; the other entries are named by thread id.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread can end between readdir and the opening of its file. The read then fails and
        // the thread is not counted.
        if (std::getline(comm, name) && name == "TimerThread") {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

// Waits, within the bound, until `timer_threads` gives `wanted`.
bool timer_threads_reach(int wanted)
{
    const auto until = std::chrono::steady_clock::now() + async_test::bounded;
    // Polls because a thread takes its name, and leaves /proc, at a moment the caller cannot
    // observe directly.
    while (timer_threads() != wanted) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(timer_manager, start_makes_the_one_thread_that_later_timers_run_on)
{
    // The thread behind the static functions may already exist from earlier tests, so all later
    // counts are relative to this one.
    const int before = timer_threads();
    ASSERT_GE(before, 0);
    {
        timer_manager::impl manager;
        manager.start();
        // The thread is there before any timer is.
        ASSERT_TRUE(timer_threads_reach(before + 1));
        // A second start must change nothing; the count of before + 1 further down would show an
        // extra thread.
        manager.start();
        journal<std::string> names;
        gate ran;
        manager.add(
            0, 0,
            [&] {
                names.add(async_test::current_thread_name());
                ran.open();
            },
            0);
        ASSERT_TRUE(ran.wait());
        EXPECT_EQ(names.entries(), std::vector<std::string>{"TimerThread"});
        EXPECT_EQ(timer_threads(), before + 1);
    }
    // The manager's end joins its thread.
    EXPECT_TRUE(timer_threads_reach(before));
}

TEST(timer_manager, starts_and_adds_from_many_threads_share_one_thread)
{
    const int before = timer_threads();
    ASSERT_GE(before, 0);
    constexpr int threads = 8;
    constexpr int timers_each = 50;
    {
        timer_manager::impl manager;
        std::atomic<int> runs{0};
        gate all_ran;
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                // Holds the callers until all have been created, so that their first start and add
                // calls collide as closely as possible.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < timers_each; ++i) {
                    // Half the callers start the thread before each timer,
                    // half only add: whichever comes first makes it.
                    if (t % 2 == 0) {
                        manager.start();
                    }
                    manager.add(
                        0, 0,
                        [&] {
                            // fetch_add returns the count before this run, so adding 1 gives the
                            // number of the run. Only run 400, from 8 threads with 50 timers each,
                            // opens the gate.
                            if (runs.fetch_add(1) + 1 == threads * timers_each) {
                                all_ran.open();
                            }
                        },
                        0);
                }
            });
        }
        go.store(true);
        for (auto& caller : callers) {
            // After the joins no caller can touch the manager any more, which must hold before it
            // is destroyed at the end of the block.
            caller.join();
        }
        ASSERT_TRUE(all_ran.wait());
        // The gate opens at run 400; a higher count here would mean that a timer with duration 0
        // ran more than once.
        EXPECT_EQ(runs.load(), threads * timers_each);
        EXPECT_EQ(timer_threads(), before + 1);
    }
    EXPECT_TRUE(timer_threads_reach(before));
}

} // namespace
