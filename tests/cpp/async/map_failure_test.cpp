/*
 * Checks how a promise wrapped by map_failure ends: with the work's value, with a replaced
 * failure, or cancelled. Each test makes a producer and its work, moves the work into the wrapper,
 * settles or cancels one side and reads the end from the other. renamed turns a failure into a
 * logic_error, so the exception type alone tells a replaced failure from one passed on untouched,
 * and outcome_of turns that difference into text. The last test uses a plain continuation instead
 * of a future, to count calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/map_failure.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

std::string outcome_of(std::future<int>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    // logic_error derives from std::exception, so its handler has to come first, or no outcome
    // would carry the prefix. A logic_error with "work failed" gives "replaced: work failed"; a
    // runtime_error with the same text gives just "work failed".
    try {
        return "value " + std::to_string(f.get());
    } catch (const std::logic_error& e) {
        return std::string("replaced: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A failure becomes a logic_error naming it.
std::exception_ptr renamed(std::exception_ptr error)
{
    // An exception_ptr can only be inspected by rethrowing it, so error must not be null.
    // Something thrown that is not a std::exception would leave this function as it is.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::make_exception_ptr(std::logic_error(e.what()));
    }
}

TEST(map_failure, a_failure_is_replaced_and_a_value_passes)
{
    struct row {
        const char* name;
        bool fails;
        // Whether the work is settled before map_failure sees it or only after the future is
        // attached.
        bool settled_first;
        const char* outcome;
    };
    const row cases[] = {
        {"value later", false, false, "value 7"},
        {"failure later", true, false, "replaced: work failed"},
        {"value already there", false, true, "value 7"},
        {"failure already there", true, true, "replaced: work failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [producer, work] = async::make_promise_handle<int>();
        // The init capture gives the lambda a real reference to producer, as C++17 does not let a
        // lambda capture a structured binding by name.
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
        auto mapped = async::map_failure(std::move(work), renamed);
        auto f = async::to_std_future(mapped);
        if (!c.settled_first) {
            // A wait of zero seconds only polls: the future must still be open while the work is.
            EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            settle();
        }
        EXPECT_EQ(outcome_of(f), c.outcome);
    }
}

TEST(map_failure, cancelling_reaches_the_work)
{
    auto [producer, work] = async::make_promise_handle<int>();
    auto mapped = async::map_failure(std::move(work), renamed);
    auto f = async::to_std_future(mapped);
    EXPECT_TRUE(mapped.cancel());
    EXPECT_TRUE(producer.is_cancelled());
    // Comes after the cancel and must change nothing; if it got through, the outcome would read
    // "replaced: late".
    producer.set_exception(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
}

TEST(map_failure, work_cancelled_by_its_own_producer_fails_the_promise_unreplaced)
{
    auto [producer, work] = async::make_promise_handle<int>();
    auto mapped = async::map_failure(std::move(work), renamed);
    auto f = async::to_std_future(mapped);
    producer.cancel(false);
    // The missing "replaced: " prefix shows that the cancellation did not go through renamed.
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
}

TEST(map_failure, a_replacement_that_throws_settles_the_promise_with_what_it_threw)
{
    auto [producer, work] = async::make_promise_handle<int>();
    auto mapped = async::map_failure(std::move(work), [](std::exception_ptr) -> std::exception_ptr {
        throw std::runtime_error("no room for the text");
    });
    auto f = async::to_std_future(mapped);
    producer.set_exception(std::make_exception_ptr(std::runtime_error("work failed")));
    // No prefix here either: the waiter gets the runtime_error thrown by the replacement, not the
    // work's own failure.
    EXPECT_EQ(outcome_of(f), "no room for the text");
}

// The work fails on one thread while the consumer cancels on another, at
// every interleaving the scheduler offers: the waiter gets the replaced
// failure exactly when the cancel came too late, and never twice.
TEST(map_failure, failing_and_cancelling_race_on_two_threads)
{
    constexpr int rounds = 2000;
    for (int round = 0; round < rounds; ++round) {
        auto [producer, work] = async::make_promise_handle<int>();
        auto mapped = async::map_failure(std::move(work), renamed);
        std::atomic<int> outcomes{0};
        std::atomic<int> replaced{0};
        mapped.then(
            [&](async::result<int>&& r) {
                ++outcomes;
                if (r.has_exception()) {
                    try {
                        std::rethrow_exception(r.exception());
                    } catch (const std::logic_error&) {
                        ++replaced;
                    } catch (...) {
                    }
                }
            },
            async::continuation_target::any_thread());
        // Holds both threads at the start line, so that thread start-up time does not decide the
        // race.
        std::atomic<bool> go{false};
        std::thread settler([&, &producer = producer] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            producer.set_exception(std::make_exception_ptr(std::runtime_error("failed")));
        });
        std::thread canceller([&] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            // Shifts the odds between rounds: rounds 0, 3, 6 and so on cancel at once, the others
            // yield first and give the settler a small lead.
            if (round % 3 != 0) {
                std::this_thread::yield();
            }
            mapped.cancel();
        });
        go.store(true, std::memory_order_release);
        settler.join();
        canceller.join();
        // Both threads are joined, so the counts are final. Either the failure won, giving one
        // outcome that is a logic_error and a promise not cancelled, or the cancel won, giving no
        // outcome at all.
        ASSERT_LE(outcomes.load(), 1) << "round " << round;
        ASSERT_EQ(replaced.load(), outcomes.load()) << "round " << round;
        ASSERT_EQ(mapped.is_cancelled(), outcomes.load() == 0) << "round " << round;
    }
}

} // namespace
