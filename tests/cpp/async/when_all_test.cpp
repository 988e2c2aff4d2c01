/*
 * Settles joins of several promises in different ways and checks the result: values in input
 * order, the first failure winning, an input that ends without a result, and a cancelled join
 * passing the cancellation to its inputs. The inputs come from producer handles or from a
 * background queue, and the outcome is mostly read through a std::future with a bounded wait.
 * Where timing matters, a gate holds the only worker of the queue, so tasks queued behind it stay
 * pending until the test has acted on them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/when_all.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::hold_worker;

// A hang, a success and a failure each give a different text, so one comparison tells them apart.
// get() uses up the future, so a future that was ready can't be passed in again.
std::string failure_of(std::future<std::vector<int>>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(when_all, results_come_in_input_order_whatever_the_completion_order)
{
    async_test::scoped_main_queue main;
    std::vector<async::handle_base<int>> producers;
    std::vector<async::promise<int>> inputs;
    for (int i = 0; i < 4; ++i) {
        auto [producer, p] = async::make_promise_handle<int>();
        producers.push_back(producer);
        inputs.push_back(std::move(p));
    }
    auto joined = async::when_all(std::move(inputs));
    auto future = async::to_std_future(joined);
    // Settles in the order 2, 0, 3, 1 with ten times the index. A join that collected values by
    // arrival would give 20, 0, 30, 10 instead of 0, 10, 20, 30.
    for (int i : {2, 0, 3, 1}) {
        producers[static_cast<std::size_t>(i)].set_value(i * 10);
    }
    ASSERT_EQ(future.wait_for(async_test::bounded), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<int>{0, 10, 20, 30}));

    // With no inputs, no settlement will ever arrive to complete the join, so it has to be ready
    // from the start.
    EXPECT_TRUE(async::when_all(std::vector<async::promise<int>>{}).is_ready());
    EXPECT_TRUE(async::when_all(std::vector<async::promise<void>>{}).is_ready());
}

TEST(when_all, first_failure_wins_and_cancels_the_inputs_still_running)
{
    async_test::scoped_main_queue main;
    auto [first, p1] = async::make_promise_handle<int>();
    auto [second, p2] = async::make_promise_handle<int>();
    auto [third, p3] = async::make_promise_handle<int>();
    std::vector<async::promise<int>> inputs;
    inputs.push_back(std::move(p1));
    inputs.push_back(std::move(p2));
    inputs.push_back(std::move(p3));
    auto joined = async::when_all(std::move(inputs));
    auto future = async::to_std_future(joined);

    second.set_exception(std::make_exception_ptr(std::runtime_error("second failed")));
    EXPECT_EQ(failure_of(future), "second failed");
    // The failing input's continuation cancels the others after storing the
    // error, still on the main queue.
    ASSERT_TRUE(main.drain());
    EXPECT_TRUE(third.is_cancelled());
    // The join has already failed and its future is used up, so a late error and a late value must
    // both pass without effect.
    third.set_exception(std::make_exception_ptr(std::runtime_error("third failed")));
    first.set_value(1);
}

TEST(when_all, an_input_that_ends_without_a_result_fails_the_join)
{
    async_test::scoped_main_queue main;
    struct ending {
        std::string name;
        // Makes the second input; `end` makes it end without a result.
        std::function<async::promise<int>(async::queue& q, std::function<void()>& end)> make;
    };
    const std::vector<ending> cases = {
        {"producer cancels",
         [](async::queue&, std::function<void()>& end) {
             auto [producer, p] = async::make_promise_handle<int>();
             // The init-capture copies the handle, because C++17 does not let a lambda capture a
             // structured binding by name. The copy also outlives this scope.
             end = [producer = producer] { producer.cancel(false); };
             return std::move(p);
         }},
        {"queued task dropped by its queue",
         [](async::queue& q, std::function<void()>& end) {
             auto p = async::run_on_bg_queue(q, [] { return 2; });
             end = [q] { q.clear(); };
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::queue q = async::bg_queue(1);
        gate release;
        // The worker is blocked before the task is queued, so the task is still waiting when end()
        // clears the queue.
        ASSERT_TRUE(hold_worker(q, release));

        std::function<void()> end;
        std::vector<async::promise<int>> inputs;
        inputs.push_back(async::make_fulfilled_promise(1));
        inputs.push_back(c.make(q, end));
        auto joined = async::when_all(std::move(inputs));
        auto future = async::to_std_future(joined);
        end();
        EXPECT_EQ(failure_of(future), "The async operation was cancelled.");
        release.open();
    }
}

TEST(when_all, cancelling_the_join_cancels_every_input)
{
    async_test::scoped_main_queue main;
    async::bg_queue q(1);
    gate release;
    ASSERT_TRUE(hold_worker(q, release));
    std::atomic<int> ran{0};
    std::vector<async::promise<void>> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(async::run_on_bg_queue(q, [&] { ++ran; }));
    }
    auto joined = async::when_all(std::move(inputs));
    EXPECT_TRUE(joined.cancel());
    EXPECT_TRUE(joined.is_cancelled());
    // The worker is still held, so the three tasks can have left the queue only through the
    // cancellation, not by running.
    EXPECT_EQ(q.pending_count(), 0u);
    release.open();
    async::to_std_future(async::run_on_bg_queue(q, [] {})).get();
    EXPECT_EQ(ran.load(), 0);
}

} // namespace
