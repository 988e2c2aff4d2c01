/*
 * Checks that the action given to on_cancel runs once when the watched promise is cancelled and
 * not at all when it is left to deliver its value. The first test takes the two ends one at a
 * time; the second lets several cancels and the producer collide. Both count the runs in an atomic
 * that the action holds by reference, so it is declared before the promise and outlives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async/on_cancel.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

TEST(on_cancel, the_value_passes_and_only_a_cancel_runs_the_action)
{
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "settled");
        std::atomic<int> actions{0};
        auto [producer, work] = async::make_promise_handle<int>();
        auto watched = async::on_cancel(std::move(work), [&] { ++actions; });
        auto f = async::to_std_future(watched);
        if (cancelled) {
            EXPECT_TRUE(watched.cancel());
            // Repeating the cancel still reports true but must not run the action again, which the
            // count of 1 below confirms.
            EXPECT_TRUE(watched.cancel());
            EXPECT_TRUE(producer.is_cancelled());
            EXPECT_TRUE(watched.is_cancelled());
            EXPECT_THROW(f.get(), async::operation_cancelled);
        } else {
            producer.set_value(3);
            ASSERT_EQ(f.wait_for(async_test::bounded), std::future_status::ready);
            EXPECT_EQ(f.get(), 3);
        }
        EXPECT_EQ(actions.load(), cancelled ? 1 : 0);
    }
}

// Several threads cancel at once while the work settles: the action runs
// exactly once.
TEST(on_cancel, concurrent_cancels_run_the_action_once)
{
    constexpr int rounds = 500;
    constexpr int cancellers = 3;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> actions{0};
        auto [producer, work] = async::make_promise_handle<int>();
        auto watched = async::on_cancel(std::move(work), [&] { ++actions; });
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < cancellers; ++t) {
            threads.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                watched.cancel();
            });
        }
        // The producer joins the race as a fourth thread, released by the same flag as the
        // cancellers.
        threads.emplace_back([&, &producer = producer] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            producer.set_value(round);
        });
        go.store(true, std::memory_order_release);
        for (auto& t : threads) {
            t.join();
        }
        // Holds whichever thread came first. Nobody takes the value, so a promise that was settled
        // early can still be cancelled, and of the three cancels just one may run the action.
        ASSERT_EQ(actions.load(), 1) << "round " << round;
    }
}

} // namespace
