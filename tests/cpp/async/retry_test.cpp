/*
 * Tests the delay between retries and the promise that repeats a failing operation. The backoff
 * tests call next_delay directly on a state they build themselves, so they need neither a queue
 * nor real waiting. The promise tests hand an operation and a policy to make_retryable_promise,
 * and most turn the result into a future, then compare its outcome, as a string, and the number of
 * attempts with what the policy allows. Where a scoped_main_queue is used it is declared first, so
 * it is destroyed after the promises and futures of the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/retryable_promise.hpp"
#include "async/timer_manager.hpp"
#include "test_support.hpp"

namespace {

using async::retry_policy;
using clock_type = std::chrono::steady_clock;

// Folds a value, an error message and a hang into one string, so a table row needs a single
// expected text. The bounded wait turns a promise that never settles into a failed comparison
// instead of a stuck test run. get() uses up the future, so call this once for each future.
std::string outcome_of(std::future<int>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        return "value " + std::to_string(f.get());
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Retries every error, with waits of at most 1, 2, 4, 4... ms, so that tests run quickly. Tests
// that set a longer initial delay also have to change max_delay_ms, or the cap of 4 ms would cut
// it down.
retry_policy quick_policy(std::int32_t max_attempts)
{
    retry_policy p;
    p.max_attempts = max_attempts;
    p.initial_delay_ms = 1;
    p.max_delay_ms = 4;
    p.is_retryable = [](const std::exception_ptr&) { return true; };
    return p;
}

TEST(backoff, delays_double_up_to_the_cap)
{
    struct row {
        std::int64_t initial, max;
        std::int32_t n;
        std::int64_t expected;
    };
    // The delay is initial * 2^n, cut at max: 25 * 2^5 is 800, while 25 * 2^6 would be 1600 and
    // becomes 1000. The cap also applies to the first delay, so 300 with a max of 200 gives 200. A
    // max of 0 does not mean no delay: the initial 25 is kept. A negative n or initial delay gives
    // 0.
    const std::vector<row> rows = {
        {25, 1000, 0, 25},   {25, 1000, 1, 50},    {25, 1000, 2, 100},   {25, 1000, 5, 800},
        {25, 1000, 6, 1000}, {25, 1000, 10, 1000}, {25, 1000, 40, 1000}, {0, 1000, 3, 0},
        {25, 1000, -1, 0},   {25, 0, 5, 25},       {-5, 1000, 2, 0},     {300, 200, 0, 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.initial << "/" << r.max << " n=" << r.n);
        // Zero jitter makes the delay exact, so it can be compared for equality.
        auto b = async::backoff_state::seeded(r.initial, r.max, 0.0);
        EXPECT_EQ(retry_policy::next_delay(b, r.n), r.expected);
    }
}

TEST(backoff, jittered_delays_stay_within_their_share_and_spread_over_it)
{
    struct row {
        double jitter;
        std::int32_t n;
        std::int64_t low, high;
    };
    // Jitter is the share of the delay that may be taken away at random. For 0.5 and n = 2 the
    // full delay is 100, so results lie in 50 to 100; for 1.0 and n = 3 they lie in 0 to 200.
    // Values outside 0 to 1 are clamped: 7.0 acts like 1.0, and -1.0 like 0, which leaves exactly
    // 50.
    const std::vector<row> rows = {
        {1.0, 0, 0, 25}, {1.0, 3, 0, 200}, {1.0, 8, 0, 1000}, {0.5, 2, 50, 100}, {7.0, 1, 0, 50}, {-1.0, 1, 50, 50},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "jitter " << r.jitter << " n=" << r.n);
        auto b = async::backoff_state::seeded(25, 1000, r.jitter);
        // Each starts at the opposite end of the range, so the first sample replaces both unless
        // it lies on a bound.
        std::int64_t seen_low = r.high, seen_high = r.low;
        for (int i = 0; i < 4000; ++i) {
            const auto d = retry_policy::next_delay(b, r.n);
            ASSERT_GE(d, r.low);
            ASSERT_LE(d, r.high);
            seen_low = std::min(seen_low, d);
            seen_high = std::max(seen_high, d);
        }
        // Samples must reach the lowest and the highest quarter of the range. For 50 to 100 the
        // quarter is 12, so one sample has to be 62 or less and one 88 or more. A range of zero
        // width demands the exact value.
        const auto quarter = (r.high - r.low) / 4;
        EXPECT_LE(seen_low, r.low + quarter);
        EXPECT_GE(seen_high, r.high - quarter);
    }
    // The sequence follows the random state alone.
    async::backoff_state a{25, 1000, 1.0, 42}, b{25, 1000, 1.0, 42};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(retry_policy::next_delay(a, 3), retry_policy::next_delay(b, 3));
    }
}

TEST(backoff, storage_policy_defaults)
{
    // The deadline comes first and the attempt limit second; this constructor also switches the
    // deadline on.
    retry_policy p(5000, 4);
    EXPECT_EQ(p.max_attempts, 4);
    EXPECT_EQ(p.deadline_ms, 5000);
    EXPECT_TRUE(p.deadline_enforced);
    EXPECT_EQ(p.initial_delay_ms, 25);
    EXPECT_EQ(p.max_delay_ms, 1000);
    EXPECT_EQ(p.jitter, 1.0);
    ASSERT_TRUE(p.is_retryable);
    const auto conflict = std::make_exception_ptr(std::runtime_error("conflict"));
    // With no storage predicate installed, nothing counts as retryable.
    EXPECT_FALSE(p.is_retryable(conflict));
    async::set_storage_retry_predicate([](const std::exception_ptr&) { return true; });
    // The policy was built before the predicate was installed, yet its answer changes: it looks
    // the predicate up at each call instead of copying it at construction.
    EXPECT_TRUE(p.is_retryable(conflict));
    // The predicate is shared beyond this test, so it is reset here to keep it from affecting
    // later ones.
    async::set_storage_retry_predicate(nullptr);
}

TEST(retrying_promise, attempts_follow_the_policy_and_report_the_last_error)
{
    async_test::scoped_main_queue main;
    struct row {
        std::string name;
        retry_policy policy;
        // A value of -2 makes the operation throw instead of returning a failed promise, which
        // checks that a direct exception also ends up in the resulting promise.
        int failures_before_success; // -1: always fails
        int expected_attempts;
        std::string expected;
    };
    // Refuses std::invalid_argument and retries anything else; the exception has to be rethrown
    // because its type can't be read from the exception_ptr.
    auto never = quick_policy(5);
    never.is_retryable = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::invalid_argument&) {
            return false;
        } catch (...) {
            return true;
        }
    };
    auto no_predicate = quick_policy(5);
    no_predicate.is_retryable = nullptr;
    const std::vector<row> rows = {
        {"gives up after max attempts", quick_policy(3), -1, 3, "attempt 3 failed"},
        {"succeeds on the third attempt", quick_policy(5), 2, 3, "value 3"},
        {"succeeds at once", quick_policy(5), 0, 1, "value 1"},
        {"no waiting between attempts",
         [] {
             auto p = quick_policy(4);
             p.initial_delay_ms = 0;
             return p;
         }(),
         -1, 4, "attempt 4 failed"},
        {"non-retryable error stops at once", never, -2, 1, "attempt 1 is fatal"},
        {"without a predicate nothing is retried", no_predicate, -1, 1, "attempt 1 failed"},
        {"a single attempt", quick_policy(1), -1, 1, "attempt 1 failed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Shared ownership keeps the counter valid for the operation, which captures it by value,
        // while the test reads it afterwards.
        auto attempts = std::make_shared<std::atomic<int>>(0);
        const int failures = r.failures_before_success;
        auto p = async::make_retryable_promise(
            [attempts, failures]() -> async::promise<int> {
                const int n = ++*attempts;
                if (failures == -2) {
                    throw std::invalid_argument("attempt " + std::to_string(n) + " is fatal");
                }
                // With failures at 2, attempts 1 and 2 fail and attempt 3 returns its own number,
                // hence "value 3". With -1 each attempt fails, and the limit decides which message
                // is last.
                if (failures < 0 || n <= failures) {
                    return async::make_error_promise<int>(
                        std::make_exception_ptr(std::runtime_error("attempt " + std::to_string(n) + " failed")));
                }
                return async::make_fulfilled_promise(n);
            },
            r.policy);
        auto f = async::to_std_future(p);
        EXPECT_EQ(outcome_of(f), r.expected);
        EXPECT_EQ(attempts->load(), r.expected_attempts);
    }
}

TEST(retrying_promise, one_attempt_without_deadline_returns_the_operation_promise)
{
    auto [producer, own] = async::make_promise_handle<int>();
    // Read before own is moved away, to be compared with the result below.
    auto* own_holder = own.holder();
    auto shared_own = std::make_shared<async::promise<int>>(std::move(own));
    // The operation gives its promise away, so it can be called only once. Equal holders show that
    // a policy of one attempt adds no promise of its own around it.
    auto p = async::make_retryable_promise([shared_own] { return std::move(*shared_own); }, quick_policy(1));
    EXPECT_EQ(p.holder(), own_holder);
}

TEST(retrying_promise, waits_the_back_off_between_attempts)
{
    async_test::scoped_main_queue main;
    auto policy = quick_policy(3);
    policy.initial_delay_ms = 40;
    // Lifts the 4 ms cap of quick_policy, which would otherwise shorten both waits.
    policy.max_delay_ms = 1000;
    // With jitter, a wait could be shorter than its full length and the lower bounds below would
    // not hold.
    policy.jitter = 0.0;
    async_test::journal<clock_type::time_point> starts;
    auto p = async::make_retryable_promise(
        [&starts] {
            starts.add(clock_type::now());
            return async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("busy")));
        },
        policy);
    auto f = async::to_std_future(p);
    EXPECT_EQ(outcome_of(f), "busy");
    const auto t = starts.entries();
    ASSERT_EQ(t.size(), 3u);
    // The waits are 40 and then 40 * 2 = 80 ms. Only lower bounds are checked, since a busy
    // machine may start an attempt late.
    EXPECT_GE(t[1] - t[0], std::chrono::milliseconds(40));
    EXPECT_GE(t[2] - t[1], std::chrono::milliseconds(80));
}

TEST(retrying_promise, deadline_bounds_unlimited_attempts_and_refuses_a_wait_past_it)
{
    async_test::scoped_main_queue main;
    {
        // Zero means no limit on attempts, so the deadline alone ends the retries.
        auto policy = quick_policy(0);
        policy.deadline_enforced = true;
        policy.deadline_ms = 150;
        std::atomic<int> attempts{0};
        const auto start = clock_type::now();
        auto p = async::make_retryable_promise(
            [&] {
                return async::make_error_promise<int>(
                    std::make_exception_ptr(std::runtime_error("attempt " + std::to_string(++attempts) + " failed")));
            },
            policy);
        auto f = async::to_std_future(p);
        // It ends with the last attempt's failure, and not before the
        // deadline came within one wait's length: how many attempts that
        // took depends on the machine's load.
        const auto outcome = outcome_of(f);
        EXPECT_EQ(outcome, "attempt " + std::to_string(attempts.load()) + " failed");
        // A wait that would pass the deadline is refused, so the end may come up to one wait
        // early. The check leaves room for two waits of 4 ms: 150 - 8 = 142 ms.
        EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(150 - 2 * policy.max_delay_ms));
    }
    {
        // Attempts that fail at once, without waiting, until the deadline.
        auto policy = quick_policy(0);
        policy.deadline_enforced = true;
        policy.deadline_ms = 100;
        policy.initial_delay_ms = 0;
        std::atomic<int> attempts{0};
        const auto start = clock_type::now();
        auto p = async::make_retryable_promise(
            [&] {
                ++attempts;
                return async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("still busy")));
            },
            policy);
        auto f = async::to_std_future(p);
        EXPECT_EQ(outcome_of(f), "still busy");
        // With no waits there is none to refuse early, so the full 100 ms must have passed.
        EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(100));
    }
    {
        // As many of them as the policy allows follow one another without
        // nesting: nested, they would run out of the stack.
        constexpr int many = 100000;
        auto policy = quick_policy(many);
        policy.initial_delay_ms = 0;
        std::atomic<int> attempts{0};
        auto p = async::make_retryable_promise(
            [&] {
                ++attempts;
                return async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("still busy")));
            },
            policy);
        auto f = async::to_std_future(p);
        EXPECT_EQ(outcome_of(f), "still busy");
        // The attempt limit ends this run, so the count must match exactly.
        EXPECT_EQ(attempts.load(), many);
    }
    {
        // A first wait far past the deadline is refused at once, not waited
        // for up to the deadline: both lie beyond the tests' bound.
        auto policy = quick_policy(5);
        policy.deadline_enforced = true;
        policy.deadline_ms = 600000;
        // The wait is 100 minutes against a deadline of 10 minutes. The max of 0 set below leaves
        // it uncapped, where the 4 ms from quick_policy would have let it through.
        policy.initial_delay_ms = 6000000;
        policy.max_delay_ms = 0;
        std::atomic<int> attempts{0};
        auto p = async::make_retryable_promise(
            [&] {
                ++attempts;
                return async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("too slow")));
            },
            policy);
        auto f = async::to_std_future(p);
        EXPECT_EQ(outcome_of(f), "too slow");
        // If the wait were sat out instead of refused, the outcome would read "still pending".
        EXPECT_EQ(attempts.load(), 1);
    }
}

TEST(retrying_promise, cancelling_stops_the_running_attempt_or_the_pending_wait)
{
    async_test::scoped_main_queue main;
    // During an attempt: the attempt is cancelled.
    {
        // The producer is kept and never fulfilled, so the attempt stays pending until it is
        // cancelled.
        auto [producer, attempt] = async::make_promise_handle<int>();
        auto held = std::make_shared<async::promise<int>>(std::move(attempt));
        auto p = async::make_retryable_promise([held] { return std::move(*held); }, quick_policy(3));
        auto f = async::to_std_future(p);
        EXPECT_TRUE(p.cancel());
        EXPECT_TRUE(p.is_cancelled());
        // Shows that the cancellation travels from the outer promise through the attempt to its
        // producer.
        EXPECT_TRUE(producer.is_cancelled());
        EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    }
    // During the back-off wait: no further attempt starts.
    {
        auto policy = quick_policy(3);
        policy.initial_delay_ms = 200;
        policy.jitter = 0.0;
        // Removes the cap, so the wait really lasts 200 ms and leaves time to cancel it.
        policy.max_delay_ms = 0;
        async_test::counter attempts;
        auto p = async::make_retryable_promise(
            [&] {
                attempts.arrive();
                return async::make_error_promise<int>(std::make_exception_ptr(std::runtime_error("busy")));
            },
            policy);
        auto f = async::to_std_future(p);
        // Lets the first attempt fail and its wait begin, so that cancel() meets a pending wait
        // and not a running attempt.
        ASSERT_TRUE(main.drain());
        EXPECT_EQ(attempts.count(), 1);
        EXPECT_TRUE(p.cancel());
        EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
        // A timer due after the cancelled one fires after it would have;
        // the attempt it would have posted would then be on the main queue.
        async_test::gate later;
        async::timer_manager::schedule(400, [&] { later.open(); });
        ASSERT_TRUE(later.wait());
        // Runs whatever a timer may have posted before the count is read; without it, a stray
        // second attempt could go unnoticed.
        ASSERT_TRUE(main.drain());
        EXPECT_EQ(attempts.count(), 1);
    }
}

} // namespace
