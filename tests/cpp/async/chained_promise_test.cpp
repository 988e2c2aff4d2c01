/*
 * Builds chains of promise continuations and checks what a consumer sees at their far end: a
 * value, an error message or a cancellation. A test makes a first stage, either already fulfilled
 * or controlled through a producer handle, adds steps with `then`, and turns the chain into a
 * `std::future` whose result `outcome_of` reduces to a string. Steps return either plain values or
 * further promises, and record that they ran in variables the test reads afterwards. Each test
 * first sets up a scoped main queue; draining it lets the queued steps run before the next check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;

// Waits at most the tests' bound, so a chain that never completes yields "still pending" instead
// of hanging the run. Otherwise `get` either returns, giving "done" for void or "value 7" for a 7,
// or rethrows the stored exception, whose text becomes the outcome. `get` consumes the future, so
// call this once per future.
template <typename T>
std::string outcome_of(std::future<T>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        if constexpr (std::is_void_v<T>) {
            f.get();
            return "done";
        } else {
            return "value " + std::to_string(f.get());
        }
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Wraps the text in an exception pointer without throwing, so a promise can be made to fail from
// the start; `outcome_of` later returns the same text.
std::exception_ptr error(const char* text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

TEST(chained_promise, value_and_promise_returning_steps_compose)
{
    async_test::scoped_main_queue main;
    async::bg_queue pool(2);
    // The first stage completes before or after the chain is built, and the
    // consumer attaches before or after the chain completes.
    for (bool first_ready : {true, false}) {
        for (bool attach_early : {true, false}) {
            SCOPED_TRACE(std::string(first_ready ? "first ready" : "first later") +
                         (attach_early ? ", attached early" : ", attached late"));
            auto [producer, first] = async::make_promise_handle<int>();
            if (first_ready) {
                producer.set_value(4);
            }
            std::vector<std::string> trail;
            // The 4 becomes 12, then the string "13" on the pool, then 2 * 100 + 13 = 213, and
            // finally 214. Because the length and the number both enter the sum, a step that is
            // skipped, repeated or out of order changes the outcome.
            auto chain = std::move(first)
                             .then([&](int x) {
                                 trail.push_back("times 3");
                                 return x * 3;
                             })
                             .then([&](int x) {
                                 trail.push_back("on the pool");
                                 return async::run_on_bg_queue(pool, [x] { return std::to_string(x + 1); });
                             })
                             .then([&](std::string s) {
                                 trail.push_back("length");
                                 return static_cast<int>(s.size()) * 100 + std::stoi(s);
                             })
                             .then([&](int x) {
                                 trail.push_back("fulfilled");
                                 return async::make_fulfilled_promise(x + 1);
                             });
            std::future<int> f;
            if (attach_early) {
                f = async::to_std_future(chain);
            }
            if (!first_ready) {
                producer.set_value(4);
            }
            if (!attach_early) {
                ASSERT_TRUE(main.drain());
                f = async::to_std_future(chain);
            }
            EXPECT_EQ(outcome_of(f), "value 214");
            // The trail has no lock of its own; it is read only after the future has its outcome,
            // by which time the last step has written its entry.
            EXPECT_EQ(trail, (std::vector<std::string>{"times 3", "on the pool", "length", "fulfilled"}));
        }
    }
}

TEST(chained_promise, void_stages_chain_both_ways)
{
    async_test::scoped_main_queue main;
    std::atomic<int> steps{0};
    // The first step returns nothing, so the next one takes no argument; the last returns a void
    // promise, so the whole chain ends as void. The steps add 1, 1 and 7, hence the 9 checked
    // below.
    auto chain = async::make_fulfilled_void()
                     .then([&] { ++steps; })
                     .then([&] {
                         ++steps;
                         return 7;
                     })
                     .then([&](int x) {
                         steps += x;
                         return async::make_fulfilled_void();
                     });
    auto f = async::to_std_future(chain);
    EXPECT_EQ(outcome_of(f), "done");
    EXPECT_EQ(steps.load(), 9);
}

TEST(chained_promise, errors_skip_the_remaining_steps)
{
    async_test::scoped_main_queue main;
    struct failing {
        // `called` comes in by reference because the steps may run after `make` has returned; it
        // must outlive the chain, which is why the loop below declares it first.
        std::string name;
        // Builds a chain of three steps that fails at some point.
        std::function<async::promise<int>(std::vector<int>& called)> make;
    };
    const std::vector<failing> cases = {
        {"first stage fails",
         [](std::vector<int>& called) {
             return async::make_error_promise<int>(error("source failed"))
                 .then([&](int x) {
                     called.push_back(1);
                     return x;
                 })
                 .then([&](int x) {
                     called.push_back(2);
                     return async::make_fulfilled_promise(x);
                 });
         }},
        {"a plain step throws",
         [](std::vector<int>& called) {
             return async::make_fulfilled_promise(1)
                 .then([&](int) -> int {
                     // The return type is spelled out because a body that only throws would deduce
                     // void, and the next step expects an int.
                     called.push_back(1);
                     throw std::runtime_error("step one failed");
                 })
                 .then([&](int x) {
                     called.push_back(2);
                     return x;
                 });
         }},
        {"a returned promise fails",
         [](std::vector<int>& called) {
             return async::make_fulfilled_promise(1)
                 .then([&](int) {
                     called.push_back(1);
                     return async::make_error_promise<int>(error("inner failed"));
                 })
                 .then([&](int x) {
                     called.push_back(2);
                     return x;
                 });
         }},
        {"a promise-returning step throws",
         [](std::vector<int>& called) {
             return async::make_fulfilled_promise(1)
                 .then([&](int) -> async::promise<int> {
                     // The explicit type makes this a promise-returning step although it throws
                     // before making any promise, so the error must come from the call itself
                     // rather than from an inner promise.
                     called.push_back(1);
                     throw std::runtime_error("no promise made");
                 })
                 .then([&](int x) {
                     called.push_back(2);
                     return x;
                 });
         }},
    };
    // One row per case, matched by index, so both lists must keep the same order. Step 2 appears
    // in no row: whatever fails, the steps after it must not run.
    const std::vector<std::pair<std::string, std::vector<int>>> expected = {
        {"source failed", {}},
        {"step one failed", {1}},
        {"inner failed", {1}},
        {"no promise made", {1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<int> called;
        auto chain = cases[i].make(called);
        auto f = async::to_std_future(chain);
        EXPECT_EQ(outcome_of(f), expected[i].first);
        EXPECT_EQ(called, expected[i].second);
    }
}

TEST(chained_promise, a_first_stage_that_ends_without_a_result_fails_the_chain)
{
    async_test::scoped_main_queue main;
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "promise-returning step" : "plain step");
        auto [producer, first] = async::make_promise_handle<int>();
        std::atomic<bool> called{false};
        async::promise<int> chain = nested ? std::move(first).then([&](int x) {
            called = true;
            return async::make_fulfilled_promise(x);
        })
                                           : std::move(first).then([&](int x) {
                                                 called = true;
                                                 return x;
                                             });
        auto f = async::to_std_future(chain);
        // The producer ends the first stage with neither value nor error. The consumer must still
        // get an outcome, and the chain counts as failed, not as cancelled, since nobody cancelled
        // the chain itself.
        producer.cancel(false);
        EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
        EXPECT_FALSE(called);
        EXPECT_FALSE(chain.is_cancelled());
    }
}

TEST(chained_promise, cancelling_while_the_first_stage_runs_cancels_it)
{
    async_test::scoped_main_queue main;
    auto [producer, first] = async::make_promise_handle<int>();
    std::atomic<bool> called{false};
    auto chain = std::move(first).then([&](int x) {
        called = true;
        return x;
    });
    auto f = async::to_std_future(chain);
    EXPECT_TRUE(chain.cancel());
    EXPECT_TRUE(chain.is_cancelled());
    EXPECT_TRUE(producer.is_cancelled());
    // A value arriving after the cancellation must change nothing: the future still reports the
    // cancellation, and the drain below gives a wrongly queued step its chance to run before
    // `called` is checked.
    producer.set_value(1);
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    ASSERT_TRUE(main.drain());
    EXPECT_FALSE(called);
    EXPECT_THROW(chain.get(), std::domain_error);
}

TEST(chained_promise, cancelling_while_the_function_runs_drops_its_success_once)
{
    async_test::scoped_main_queue main;
    async::bg_queue pool(1);
    gate entered, release;
    std::atomic<int> cleanups{0};
    auto chain = async::make_fulfilled_promise(5).then(
        [&](int x) {
            entered.open();
            release.wait();
            return x;
        },
        async::continuation_target::on(pool));
    chain.set_cleanup([&] { ++cleanups; });
    auto f = async::to_std_future(chain);
    // Makes sure the step is already inside its function, so the cancellation comes too late to
    // prevent the call and can only drop its result.
    ASSERT_TRUE(entered.wait());
    EXPECT_TRUE(chain.cancel());
    EXPECT_TRUE(chain.cancel());
    release.open();
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    // The pool has a single worker, so this empty task cannot start until the cancelled step has
    // left it. Only then is the cleanup count final: one, despite two calls to `cancel`.
    async::to_std_future(async::run_on_bg_queue(pool, [] {})).get();
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_FALSE(chain.is_ready());
}

TEST(chained_promise, cancelling_after_the_hand_over_cancels_the_second_stage)
{
    async_test::scoped_main_queue main;
    auto [inner_producer, inner] = async::make_promise_handle<int>();
    // The shared pointer keeps the lambda copyable without copying the promise it holds; the
    // promise is moved out, so the step may run only once.
    auto chain = async::make_fulfilled_promise(1).then(
        [inner = std::make_shared<async::promise<int>>(std::move(inner))](int) mutable { return std::move(*inner); });
    auto f = async::to_std_future(chain);
    // After the drain the step has returned the inner promise, which has no value yet. The chain
    // now waits on that second stage, so cancelling it must reach `inner_producer`.
    ASSERT_TRUE(main.drain());
    EXPECT_FALSE(chain.is_ready());
    EXPECT_TRUE(chain.cancel());
    EXPECT_TRUE(inner_producer.is_cancelled());
    inner_producer.set_value(2);
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
}

TEST(chained_promise, result_is_taken_once_and_get_before_completion_refuses)
{
    async_test::scoped_main_queue main;
    auto [producer, first] = async::make_promise_handle<int>();
    auto chain = std::move(first).then([](int x) { return x + 1; });
    EXPECT_FALSE(chain.is_ready());
    // Asking too early throws but uses nothing up: the same chain still delivers 2 below. Once the
    // result has been taken, a further `get` throws a different exception type.
    EXPECT_THROW(chain.get(), std::bad_variant_access);
    producer.set_value(1);
    ASSERT_TRUE(main.drain());
    EXPECT_TRUE(chain.is_ready());
    EXPECT_FALSE(chain.has_exception());
    EXPECT_EQ(chain.progress(), 1.0f);
    EXPECT_EQ(chain.get(), 2);
    EXPECT_THROW(chain.get(), std::domain_error);
}

} // namespace
