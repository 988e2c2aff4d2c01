/*
 * Exercises the joins that turn several promises into one: the value they yield, how failure and
 * cancellation travel between the join and its inputs, and which thread completes them. The tests
 * keep either producer handles or a held queue, so they decide when each input ends. The joined
 * promise is turned into a std::future, which lets a test wait with a bound instead of hanging
 * when a join never completes. Tests that create a scoped main queue drain it or hold it on
 * purpose, since completions may pass through it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::hold_worker;
using joined = std::tuple<int, std::string, double>;

// Reduces a join's end to one string, so that values, failures and a timeout can all be compared
// with a plain expected text. The double is cut to an int: 7, "seven" and 7.5 give "7/seven/7". It
// takes the result out of the future, so call it once per future.
std::string outcome_of(std::future<joined>& f)
{
    // Without this bounded wait, get() would block the whole run on a join that never completes.
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        auto [i, s, d] = f.get();
        return std::to_string(i) + "/" + s + "/" + std::to_string(static_cast<int>(d));
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Keeps the producer ends beside the join they feed, in the same order as the tuple's elements.
struct inputs {
    async::handle_base<int> a;
    async::handle_base<std::string> b;
    async::handle_base<double> c;
    async::promise<joined> join;
};

inputs make_inputs()
{
    auto [a, pa] = async::make_promise_handle<int>();
    auto [b, pb] = async::make_promise_handle<std::string>();
    auto [c, pc] = async::make_promise_handle<double>();
    // The promises move into the join, so from here a test reaches the inputs through the handles
    // alone.
    return {a, b, c, async::combine(std::move(pa), std::move(pb), std::move(pc))};
}

TEST(combine, yields_the_tuple_whatever_the_completion_order)
{
    async_test::scoped_main_queue main;
    // Each row lists input indexes in the order they are completed; {2, 1, 0} finishes c, then b,
    // then a. The tuple must still follow argument order.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : orders) {
        auto in = make_inputs();
        auto f = async::to_std_future(in.join);
        for (int which : order) {
            // Polls without blocking before each input is set, so it also proves that two finished
            // inputs out of three are not enough.
            EXPECT_FALSE(f.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
            switch (which) {
            case 0: in.a.set_value(7); break;
            case 1: in.b.set_value("seven"); break;
            default: in.c.set_value(7.5); break;
            }
        }
        EXPECT_EQ(outcome_of(f), "7/seven/7");
    }
    // Here both inputs are finished before the join is made, so no later completion can trigger
    // it. The main queue is drained first, so anything the join posted there has run before
    // is_ready() is read.
    auto ready = async::combine(async::make_fulfilled_promise(1), async::make_fulfilled_promise(std::string("x")));
    ASSERT_TRUE(main.drain());
    EXPECT_TRUE(ready.is_ready());
    EXPECT_EQ(ready.get(), std::make_tuple(1, std::string("x")));
}

TEST(combine, a_failing_or_cancelled_input_fails_the_join_and_cancels_the_rest)
{
    async_test::scoped_main_queue main;
    // One way for the middle input to end, with the text outcome_of must then give.
    struct ending {
        std::string name;
        std::function<void(inputs&)> end;
        std::string expected;
    };
    const std::vector<ending> cases = {
        {"middle input fails",
         [](inputs& in) { in.b.set_exception(std::make_exception_ptr(std::runtime_error("b failed"))); }, "b failed"},
        {"middle input cancelled by its producer", [](inputs& in) { in.b.cancel(false); },
         "The async operation was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = make_inputs();
        auto f = async::to_std_future(in.join);
        // With a fulfilled and c left pending, the join holds a partial result when b ends, and c
        // is the one input left to cancel.
        in.a.set_value(1);
        c.end(in);
        EXPECT_EQ(outcome_of(f), c.expected);
        // A ready future only shows that the join has ended; draining lets work queued on the main
        // queue finish before c is checked.
        ASSERT_TRUE(main.drain());
        EXPECT_TRUE(in.c.is_cancelled());
        // A later failure is ignored.
        in.c.set_exception(std::make_exception_ptr(std::runtime_error("c failed")));
        ASSERT_TRUE(main.drain());
    }
}

TEST(combine, cancelling_the_join_cancels_every_input)
{
    async_test::scoped_main_queue main;
    async::bg_queue q(1);
    gate release;
    // The only worker is kept busy, so both tasks below are still queued when the join is
    // cancelled.
    ASSERT_TRUE(hold_worker(q, release));
    std::atomic<int> ran{0};
    auto join = async::combine(async::run_on_bg_queue(q, [&] { return ++ran; }),
                               async::run_on_bg_queue(q, [&] { return std::to_string(++ran); }));
    // Taken before the cancel, so that the future receives the cancellation as an exception.
    auto f = async::to_std_future(join);
    EXPECT_TRUE(join.cancel());
    EXPECT_TRUE(join.is_cancelled());
    // Cancelling must take the tasks out of the queue, not just mark their promises.
    EXPECT_EQ(q.pending_count(), 0u);
    release.open();
    // With a single worker, the end of this empty task shows that the queue has moved on past
    // anything submitted earlier, which makes the zero count below meaningful.
    async::to_std_future(async::run_on_bg_queue(q, [] {})).get();
    EXPECT_EQ(ran.load(), 0);
    ASSERT_EQ(f.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_THROW(f.get(), async::operation_cancelled);
}

TEST(combine, vectors_and_tuples_nest)
{
    async_test::scoped_main_queue main;
    std::vector<async::promise<int>> many;
    for (int i = 0; i < 3; ++i) {
        many.push_back(async::make_fulfilled_promise(i));
    }
    // The inner join yields a vector<int>, which becomes a single element of the outer tuple
    // rather than being spread into it.
    auto join = async::combine(async::when_all(std::move(many)), async::make_fulfilled_promise(std::string("end")));
    auto f = async::to_std_future(join);
    ASSERT_EQ(f.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_tuple(std::vector<int>{0, 1, 2}, std::string("end")));
}

} // namespace

// Callers attach a continuation and drop the joined promise; the join must
// still complete when its inputs are chains finished later on other threads.
TEST(joins, complete_after_the_caller_dropped_the_joined_promise)
{
    // Makes a promise that another thread finishes later: the thread sets 3 and the continuation
    // makes it 4. The short sleep gives the caller time to build the join and drop it first. The
    // caller owns the thread through the vector and must join it.
    const auto later_chain = [](std::vector<std::thread>& threads) {
        auto [h, p] = async::make_promise_handle<int>();
        // The handle is copied into the closure, because the thread outlives this lambda's locals.
        threads.emplace_back([h = h] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            h.set_value(3);
        });
        // This test sets up no main queue, so the continuation is allowed to run on any thread.
        return std::move(p).then([](int v) { return v + 1; }, async::continuation_target::any_thread());
    };
    std::vector<std::thread> threads;
    // The joined promise is a temporary that is gone at the end of this statement, leaving only
    // the future to observe the result.
    auto combined = async::to_std_future(async::combine(async::make_fulfilled_promise(1), later_chain(threads)));
    std::vector<async::promise<int>> inputs;
    inputs.push_back(later_chain(threads));
    inputs.push_back(async::make_fulfilled_promise(2));
    auto all = async::to_std_future(async::when_all(std::move(inputs)));
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_EQ(combined.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_EQ(combined.get(), std::make_tuple(1, 4));
    ASSERT_EQ(all.wait_for(async_test::bounded), std::future_status::ready);
    const auto values = all.get();
    ASSERT_EQ(values.size(), 2u);
    // The chain finishes last yet stays first, since results follow input order.
    EXPECT_EQ(values[0], 4);
    EXPECT_EQ(values[1], 2);
}

// Joins taken in on any thread complete on the thread that completes their
// last input, not on the main queue, which is held meanwhile.
TEST(joins, taken_in_on_any_thread_complete_on_the_thread_of_their_last_input)
{
    async_test::scoped_main_queue main;
    gate release;
    // Anything sent to the main queue would now be stuck, and the bounded waits below would run
    // out.
    ASSERT_TRUE(hold_worker(main.get(), release));
    auto [first, p1] = async::make_promise_handle<int>();
    auto [second, p2] = async::make_promise_handle<int>();
    auto [third, p3] = async::make_promise_handle<int>();
    auto [fourth, p4] = async::make_promise_handle<int>();
    std::vector<async::promise<int>> inputs;
    inputs.push_back(std::move(p3));
    inputs.push_back(std::move(p4));
    std::thread::id combined_on;
    std::thread::id all_on;
    auto combined =
        async::to_std_future(async::combine_on(async::continuation_target::any_thread(), std::move(p1), std::move(p2))
                                 .then(
                                     [&combined_on](std::tuple<int, int> values) {
                                         // Written before the continuation returns its value, so
                                         // the test can read it once the future has delivered that
                                         // value.
                                         combined_on = std::this_thread::get_id();
                                         return std::get<0>(values) + std::get<1>(values);
                                     },
                                     async::continuation_target::any_thread()));
    auto all = async::to_std_future(async::when_all(std::move(inputs), async::continuation_target::any_thread())
                                        .then(
                                            [&all_on](std::vector<int> values) {
                                                all_on = std::this_thread::get_id();
                                                return values.at(0) * values.at(1);
                                            },
                                            async::continuation_target::any_thread()));
    std::thread::id completer;
    // The two joins are completed in turns: second is the last input of the combine (2 + 3 = 5)
    // and fourth the last of the when_all (5 * 7 = 35). Both must therefore complete on this
    // thread.
    std::thread producer([&, first = first, second = second, third = third, fourth = fourth] {
        completer = std::this_thread::get_id();
        first.set_value(2);
        third.set_value(5);
        second.set_value(3);
        fourth.set_value(7);
    });
    // Joining also makes completer readable here without a lock.
    producer.join();
    ASSERT_EQ(combined.wait_for(async_test::bounded), std::future_status::ready);
    ASSERT_EQ(all.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_EQ(combined.get(), 5);
    EXPECT_EQ(all.get(), 35);
    EXPECT_EQ(combined_on, completer);
    EXPECT_EQ(all_on, completer);
    release.open();
}
