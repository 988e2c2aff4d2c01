/*
 * Checks the two halves of retrying: the policy, which computes the next delay from the retries
 * made and the time elapsed, and the waiter, which sleeps for a delay unless stopped. The policy
 * is tested as pure arithmetic, without a clock. The waiter is tested with real threads: a stop
 * must end waits in progress and make later ones return false at once.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/retry.hpp"

namespace {

using std::chrono::milliseconds;

http::retry_policy policy(std::int64_t max_retries, std::int64_t limit_ms, std::int64_t initial_ms, std::int64_t max_ms,
                          std::int64_t multiplier)
{
    http::retry_policy p;
    p.max_retries = max_retries;
    p.time_limit = milliseconds(limit_ms);
    p.initial_delay = milliseconds(initial_ms);
    p.max_delay = milliseconds(max_ms);
    p.multiplier = multiplier;
    return p;
}

TEST(retry_policy, delays_grow_to_the_cap_and_stop_at_the_limits)
{
    struct row {
        const char* what;
        http::retry_policy p;
        std::int64_t retries_made;
        std::int64_t elapsed_ms;
        // An empty value means that no further retry is made, unlike 0, which means retry at once.
        std::optional<std::int64_t> delay_ms;
    };
    const auto doubling = policy(-1, 15000, 20, 1000, 2);
    const auto constant = policy(5, 0, 1000, 1000, 1);
    // With doubling, the delay after 5 retries is 20 * 2^5 = 640 ms; after 6 it would be 1280 and
    // is capped at 1000. After 60 the uncapped product would no longer fit in 64 bits. At 14980 ms
    // elapsed, 20 more end exactly at the limit of 15000; at 14981 they would pass it. A time
    // limit of 0 means none, as the constant policy still retries after 999999 ms.
    const std::vector<row> rows{
        {"first retry waits the initial delay", doubling, 0, 0, 20},
        {"doubles after each retry", doubling, 1, 0, 40},
        {"doubles again", doubling, 5, 0, 640},
        {"capped at the maximum", doubling, 6, 0, 1000},
        {"stays at the cap", doubling, 60, 0, 1000},
        {"a delay that ends exactly at the limit is waited", doubling, 0, 14980, 20},
        {"a delay that would pass the time limit ends the tries", doubling, 0, 14981, std::nullopt},
        {"no count limit when negative", doubling, 1000000, 0, 1000},
        {"constant delay", constant, 0, 0, 1000},
        {"constant delay at the last retry allowed", constant, 4, 999999, 1000},
        {"the count limit ends the tries", constant, 5, 0, std::nullopt},
        {"no retry allowed", policy(0, 0, 10, 10, 1), 0, 0, std::nullopt},
        {"zero delay retries at once", policy(3, 0, 0, 0, 2), 2, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto got = r.p.next_delay(r.retries_made, milliseconds(r.elapsed_ms));
        ASSERT_EQ(got.has_value(), r.delay_ms.has_value());
        if (got) {
            EXPECT_EQ(got->count(), *r.delay_ms);
        }
    }
}

TEST(retry_waiter, waits_the_delay_until_stopped)
{
    const http::retry_waiter waiter;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waiter.wait(milliseconds(60)));
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60));
    EXPECT_FALSE(waiter.stopped());
}

TEST(retry_waiter, stop_ends_a_wait_in_progress_at_once_and_every_later_wait)
{
    const http::retry_waiter waiter;
    auto waiting = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool completed = waiter.wait(milliseconds(60000));
        return std::make_pair(completed, std::chrono::steady_clock::now() - start);
    });
    // Gives the other thread time to enter its wait. If it is slower than that, the test still
    // passes, because a wait begun after the stop also returns false.
    std::this_thread::sleep_for(milliseconds(50));
    waiter.stop();
    // Far below the 60 s waits on any machine.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [completed, waited] = waiting.get();
    EXPECT_FALSE(completed);
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_TRUE(waiter.stopped());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.wait(milliseconds(60000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(retry_waiter, many_waiters_and_a_stop_racing_them_all_end)
{
    for (int round = 0; round < 50; ++round) {
        // A stop is permanent, so each round needs its own waiter.
        const http::retry_waiter waiter;
        std::atomic<int> stopped_waits{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by copy because the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                // Some waits end on their own before the stop, the others by it.
                while (waiter.wait(milliseconds(i % 2 == 0 ? 1 : 60000))) {
                }
                ++stopped_waits;
            });
        }
        // Moves the stop by 0 to 4 ms between rounds, so that it meets the 1 ms waits at different
        // moments.
        std::this_thread::sleep_for(milliseconds(round % 5));
        waiter.stop();
        // The threads use the waiter and the counter by reference, so they must end before the
        // round does; a missed wake-up would show as a long hang here.
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(stopped_waits.load(), 8);
    }
}

} // namespace
