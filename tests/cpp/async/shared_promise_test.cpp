/*
 * Checks how a shared promise passes the one outcome of its source to several waiters, and how
 * cancellation travels in both directions. Where the outcome is set by hand, a promise handle
 * gives a producer half for the test and a source half that moves into the shared promise;
 * elsewhere the work runs on a bg_queue. Waiters become std::future objects, and outcome_of
 * reduces whatever they end with to one string. Each test declares its scoped main queue first, so
 * that it outlives the promises and queues declared after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/shared_promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::hold_worker;

// Folds the value, the text of an exception and a wait that ran out into one string, so a test
// compares endings with a single EXPECT_EQ. get() uses up the future, so call this once for each
// future.
std::string outcome_of(std::future<std::string>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        return f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(shared_promise, every_waiter_gets_its_own_copy_of_the_outcome)
{
    async_test::scoped_main_queue main;
    struct outcome {
        std::string name;
        std::function<void(const async::handle_base<std::string>&)> complete;
        std::string expected;
        bool failed;
    };
    const std::vector<outcome> cases = {
        {"value", [](const auto& p) { p.set_value("shared"); }, "shared", false},
        {"error", [](const auto& p) { p.set_exception(std::make_exception_ptr(std::runtime_error("broken"))); },
         "broken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [producer, source] = async::make_promise_handle<std::string>();
        async::shared_promise<std::string> shared(std::move(source));
        std::vector<std::future<std::string>> before;
        for (int i = 0; i < 3; ++i) {
            // These three register before the source completes, so they test the fan-out; the late
            // waiter below tests the stored outcome.
            before.push_back(async::to_std_future(shared.get_promise()));
        }
        EXPECT_EQ(shared.waiter_count(), 3);
        EXPECT_FALSE(shared.ended_without_value());
        c.complete(producer);
        // An exception also counts as ending without a value: false for the "value" case, true for
        // "error".
        EXPECT_EQ(shared.ended_without_value(), c.failed);
        for (auto& f : before) {
            EXPECT_EQ(outcome_of(f), c.expected);
        }
        EXPECT_EQ(shared.waiter_count(), 0);
        // A waiter that comes later gets a promise that is already complete.
        auto late = shared.get_promise();
        EXPECT_TRUE(late.is_ready());
        auto f = async::to_std_future(std::move(late));
        EXPECT_EQ(outcome_of(f), c.expected);
    }
}

TEST(shared_promise, cancelling_one_waiter_leaves_the_source_to_the_others)
{
    async_test::scoped_main_queue main;
    auto [producer, source] = async::make_promise_handle<std::string>();
    async::shared_promise<std::string> shared(std::move(source));
    auto quitter = shared.get_promise();
    auto stayer = async::to_std_future(shared.get_promise());
    // Passed without std::move, because quitter itself is still needed for the cancel() below.
    auto quitter_future = async::to_std_future(quitter);
    EXPECT_TRUE(quitter.cancel());
    EXPECT_TRUE(quitter.is_cancelled());
    // Two waiters registered and one left, so one remains. The producer must not see a cancel
    // while that one still depends on the source.
    EXPECT_EQ(shared.waiter_count(), 1);
    EXPECT_FALSE(producer.is_cancelled());
    producer.set_value("for the stayer");
    EXPECT_EQ(outcome_of(stayer), "for the stayer");
    EXPECT_EQ(outcome_of(quitter_future), "The async operation was cancelled.");
}

TEST(shared_promise, cancelling_the_shared_promise_cancels_source_and_waiters)
{
    async_test::scoped_main_queue main;
    async::bg_queue q(1);
    gate release;
    // The queue's only worker is kept busy first, so the work submitted below stays queued and the
    // cancel meets it before it can start.
    ASSERT_TRUE(hold_worker(q, release));
    std::atomic<bool> ran{false};
    async::shared_promise<std::string> shared(async::run_on_bg_queue(q, [&] {
        ran = true;
        return std::string("never");
    }));
    auto waiter = async::to_std_future(shared.get_promise());
    EXPECT_FALSE(shared.ended_without_value());
    shared.cancel();
    EXPECT_TRUE(shared.is_cancelled());
    EXPECT_TRUE(shared.ended_without_value());
    // The worker is still held here, so the count can reach zero only because the cancel took the
    // work out of the queue, not because it ran.
    EXPECT_EQ(q.pending_count(), 0u);
    EXPECT_EQ(outcome_of(waiter), "The async operation was cancelled.");
    try {
        shared.get_promise();
        // Reached only when get_promise returned normally, which turns a missing exception into a
        // failure.
        ADD_FAILURE() << "get_promise on a cancelled shared promise";
    } catch (const async::shared_promise_cancelled& e) {
        EXPECT_STREQ(e.what(), "The shared_promise has been already cancelled.");
    }
    release.open();
    // Sends an empty task through the same single worker and waits for it, which gives a leftover
    // lambda its turn before ran is read.
    async::to_std_future(async::run_on_bg_queue(q, [] {})).get();
    EXPECT_FALSE(ran);
}

TEST(shared_promise, a_source_that_ends_without_a_result_cancels_the_waiters)
{
    async_test::scoped_main_queue main;
    auto [producer, source] = async::make_promise_handle<std::string>();
    async::shared_promise<std::string> shared(std::move(source));
    auto waiter = async::to_std_future(shared.get_promise());
    // Ends the source with neither a value nor an exception. The waiter then reports a
    // cancellation, and the shared promise itself counts as cancelled, so it refuses new waiters.
    producer.cancel(false);
    EXPECT_EQ(outcome_of(waiter), "The async operation was cancelled.");
    EXPECT_TRUE(shared.is_cancelled());
    EXPECT_TRUE(shared.ended_without_value());
    // One that never had a source gives no value either.
    EXPECT_TRUE(async::shared_promise<std::string>().ended_without_value());
    EXPECT_THROW(shared.get_promise(), async::shared_promise_cancelled);
}

TEST(shared_promise, waiters_on_many_threads_all_receive_the_value)
{
    async_test::scoped_main_queue main;
    async::bg_queue pool(4);
    auto [producer, source] = async::make_promise_handle<std::string>();
    async::shared_promise<std::string> shared(std::move(source));
    async_test::counter registered;
    std::vector<async::promise<std::string>> received;
    for (int i = 0; i < 16; ++i) {
        // Waiters register from the pool while the value arrives.
        received.push_back(async::run_on_bg_queue(pool, [shared, &registered] {
            auto f = async::to_std_future(shared.get_promise());
            registered.arrive();
            return f.wait_for(async_test::bounded) == std::future_status::ready ? f.get() : std::string("timeout");
        }));
    }
    // Each task blocks its worker until the value arrives, so with four workers only four of the
    // sixteen tasks can register before set_value. Waiting for more than 4 here would run into the
    // bound; the other twelve get their turn once workers are freed.
    ASSERT_TRUE(registered.wait_for_count(4));
    producer.set_value("v");
    for (auto& r : received) {
        auto f = async::to_std_future(std::move(r));
        EXPECT_EQ(outcome_of(f), "v");
    }
}

} // namespace
