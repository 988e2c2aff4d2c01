/*
 * Checks a promise wrapper that keeps an object alive while work is pending and lets it go once
 * the work settles or is cancelled. Each test wraps a consumer promise together with an object
 * from `counted`, then settles the producer, cancels the wrapper, or does both at once. The
 * object's destructor raises a shared counter that outlives it: 0 means still kept, 1 released
 * once, and more than 1 released twice. Reading that counter inside a continuation also shows the
 * order of release and hand-over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/hold_until_settled.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

// Counts its own end, as a logging span kept by a query does.
struct release_counter {
    explicit release_counter(std::shared_ptr<std::atomic<int>> released) : released_(std::move(released)) {}
    // Deleting the copy also leaves the type without a move, so no temporary can add an extra
    // count: one object made is one increment.
    release_counter(const release_counter&) = delete;
    // The counter is atomic because in the race test the release may happen on either thread.
    ~release_counter() { ++*released_; }
    std::shared_ptr<std::atomic<int>> released_;
};

std::unique_ptr<release_counter> counted(const std::shared_ptr<std::atomic<int>>& released)
{
    // The new object gets its own share of the counter, so the test can still read it after the
    // object is gone.
    return std::make_unique<release_counter>(released);
}

std::string outcome_of(std::future<int>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        // Keeps the number in the text, so 7 becomes "value 7" and a wrong value fails the
        // comparison too. `get()` empties the future, so call this once for each.
        return "value " + std::to_string(f.get());
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(hold_until_settled, the_kept_object_is_released_before_the_outcome_is_handed_on)
{
    struct row {
        const char* name;
        bool fails;
        // True settles the work before it is wrapped, so the wrapper meets a finished promise and
        // not a pending one.
        bool settled_first;
        const char* outcome;
    };
    const row cases[] = {
        {"value later", false, false, "value 7"},
        {"failure later", true, false, "work failed"},
        {"value already there", false, true, "value 7"},
        {"failure already there", true, true, "work failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto released = std::make_shared<std::atomic<int>>(0);
        auto [producer, work] = async::make_promise_handle<int>();
        // The init-capture makes a reference to `producer`, since C++17 does not let a lambda
        // capture a structured binding by name.
        const auto settle = [&, &producer = producer] {
            if (c.fails) {
                producer.set_exception(std::make_exception_ptr(std::runtime_error("work failed")));
            } else {
                producer.set_value(7);
            }
        };
        if (c.settled_first) {
            settle();
        }
        auto held = async::hold_until_settled(std::move(work), counted(released));
        // Starts at -1 to keep three results apart: -1 if the continuation never ran, 0 if the
        // outcome came before the release, 1 if the release came first.
        std::atomic<int> released_at_hand_over{-1};
        std::promise<int> seen;
        auto f = seen.get_future();
        held.then(
            [&](async::result<int>&& r) {
                released_at_hand_over = released->load();
                // Forwarded only after the count is stored, so once `f` is ready the test reads
                // the stored number.
                async::forward_to(seen, std::move(r));
            },
            async::continuation_target::any_thread());
        if (!c.settled_first) {
            EXPECT_EQ(released->load(), 0);
            settle();
        }
        EXPECT_EQ(outcome_of(f), c.outcome);
        // The first check proves the order, the second that nothing was released again after the
        // hand-over.
        EXPECT_EQ(released_at_hand_over.load(), 1);
        EXPECT_EQ(released->load(), 1);
    }
}

TEST(hold_until_settled, cancelling_reaches_the_work_and_releases_the_kept_object)
{
    auto released = std::make_shared<std::atomic<int>>(0);
    auto [producer, work] = async::make_promise_handle<int>();
    auto held = async::hold_until_settled(std::move(work), counted(released));
    // Taken before the cancel, so a waiter is already in place when it happens; `held` stays
    // usable for the calls below.
    auto f = async::to_std_future(held);
    EXPECT_TRUE(held.cancel());
    EXPECT_TRUE(held.is_cancelled());
    EXPECT_TRUE(producer.is_cancelled());
    // No wait is needed: the release must have happened by the time `cancel` returned.
    EXPECT_EQ(released->load(), 1);
    // The work's late success is dropped.
    producer.set_value(1);
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    EXPECT_THROW(held.get(), std::domain_error);
}

TEST(hold_until_settled, work_cancelled_by_its_own_producer_fails_the_promise)
{
    auto released = std::make_shared<std::atomic<int>>(0);
    auto [producer, work] = async::make_promise_handle<int>();
    auto held = async::hold_until_settled(std::move(work), counted(released));
    auto f = async::to_std_future(held);
    producer.cancel(false);
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    EXPECT_EQ(released->load(), 1);
    // Unlike a cancel made on `held` itself, this one arrives from upstream as a failure, so the
    // waiter gets the cancellation text while `held` does not count as cancelled.
    EXPECT_FALSE(held.is_cancelled());
}

TEST(hold_until_settled, a_chain_behind_it_is_cancelled_at_the_stage_it_waits_for)
{
    async_test::scoped_main_queue main;
    auto released = std::make_shared<std::atomic<int>>(0);
    auto [producer, first] = async::make_promise_handle<int>();
    std::atomic<bool> called{false};
    auto chain = std::move(first).then(
        [&](int x) {
            called = true;
            return x;
        },
        async::continuation_target::any_thread());
    auto held = async::hold_until_settled(std::move(chain), counted(released));
    EXPECT_TRUE(held.cancel());
    // The step has not started, so the cancel has to pass through the chain to the producer it
    // waits for.
    EXPECT_TRUE(producer.is_cancelled());
    producer.set_value(1);
    // The step may run on the storing thread, so a wrongly started one would have set the flag
    // before `set_value` returned.
    EXPECT_FALSE(called);
    EXPECT_EQ(released->load(), 1);
}

// The work settles on one thread while the consumer cancels on another, at
// every interleaving the scheduler offers: the kept object is released once,
// and the waiter gets the outcome exactly when the cancel came too late.
TEST(hold_until_settled, settling_and_cancelling_race_on_two_threads)
{
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        auto released = std::make_shared<std::atomic<int>>(0);
        auto [producer, work] = async::make_promise_handle<int>();
        auto held = async::hold_until_settled(std::move(work), counted(released));
        std::atomic<int> outcomes{0};
        held.then([&](async::result<int>&&) { ++outcomes; }, async::continuation_target::any_thread());
        std::atomic<bool> go{false};
        std::thread settler([&, &producer = producer] {
            // Both threads spin here until `go` is set, so that they start close together; the
            // acquire load pairs with the release store below.
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            // Even rounds succeed and odd ones fail. With the extra yield below, skipped when the
            // round divides by 3, this gives four mixes: round 0 is a value with no yield, round 1
            // a failure with one.
            if (round % 2 == 0) {
                producer.set_value(round);
            } else {
                producer.set_exception(std::make_exception_ptr(std::runtime_error("failed")));
            }
        });
        std::thread canceller([&] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            if (round % 3 != 0) {
                std::this_thread::yield();
            }
            held.cancel();
        });
        go.store(true, std::memory_order_release);
        // Both joins come before the assertions: a failed `ASSERT` leaves the test at once, and
        // destroying a thread not yet joined would end the process.
        settler.join();
        canceller.join();
        ASSERT_EQ(released->load(), 1) << "round " << round;
        // Either the outcome was handed on before the cancel, or never.
        ASSERT_LE(outcomes.load(), 1) << "round " << round;
        // Exactly one side wins: one outcome and not cancelled, or no outcome and cancelled.
        ASSERT_EQ(held.is_cancelled(), outcomes.load() == 0) << "round " << round;
    }
}

} // namespace
