/*
 * Checks that an error thrown inside asynchronous work, or a producer handle dropped without a
 * result, reaches whoever waits on the matching promise. The tests build a producer and consumer
 * pair, or take the promise a pool task returns, let the work fail, and turn what the waiter sees
 * into a string with `outcome_of`. Four of them repeat the same steps for each row of
 * `thrown_cases`. The lambdas own their producer handles, so the expected text depends on the
 * failure being stored before the last handle goes.
 */
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/chained_promise.hpp"
#include "async/exception.hpp"
#include "async/promise.hpp"
#include "test_support.hpp"

namespace {

using async_test::bounded;

// What the waiter of `p` gets: the outcome's text, or "timed out" when it
// never comes. "value" for a success.
template <typename T>
std::string outcome_of(async::promise<T> p)
{
    // `get()` has no time limit, so the bounded wait comes first: a lost outcome then shows as a
    // failed comparison and not as a hung test.
    auto future = async::to_std_future(p);
    if (future.wait_for(bounded) != std::future_status::ready) {
        return "timed out";
    }
    try {
        future.get();
        // The value itself is dropped, which lets one helper serve any `T`.
        return "value";
    } catch (const std::bad_alloc&) {
        // This handler must stay above the one for `std::exception`, its base class; the text of
        // `what()` for a failed allocation differs between standard libraries, so a fixed word
        // stands in for it.
        return "bad_alloc";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Compared exactly with `what()`. A thrown cancellation and a dropped producer give this same
// text.
const std::string cancelled_text = "The async operation was cancelled.";

// The errors a task or continuation may meet: out of memory, or a
// cancellation of the work it waited for.
struct thrown_case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
};

std::vector<thrown_case> thrown_cases()
{
    // The allocation row is the one that tells a delivered error from a mere cancel: if the
    // exception were lost and the handle simply dropped, the cancellation row would still match,
    // but this one would not.
    return {
        {"allocation failure", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"cancellation", [] { throw async::operation_cancelled(); }, cancelled_text},
    };
}

TEST(failure_delivery, a_task_that_throws_settles_the_promise_its_producer_handle_was_for)
{
    async::bg_queue q(2);
    for (const auto& c : thrown_cases()) {
        SCOPED_TRACE(c.name);
        auto [producer, consumer] = async::make_promise_handle<int>();
        // The task holds the only producer handle: a copy left here could be
        // the last one dropped, after the task's failure, and cancel instead.
        q.submit([producer = std::move(producer), raise = c.raise] {
            // Both rows throw here, so `set_value` is not reached, and a "value" outcome would
            // mean the error had been passed over.
            raise();
            producer.set_value(1);
        });
        EXPECT_EQ(outcome_of(std::move(consumer)), c.expected);
        // The pool goes on serving.
        EXPECT_EQ(outcome_of(async::run_on_bg_queue(q, [] { return 2; })), "value");
    }
}

TEST(failure_delivery, a_continuation_that_throws_settles_its_downstream_wherever_it_runs)
{
    async::bg_queue q(2);
    const std::vector<std::pair<const char*, async::continuation_target>> targets = {
        {"on the storing thread", async::continuation_target::any_thread()},
        {"on a pool", async::continuation_target::on(q)},
    };
    for (const auto& [where, target] : targets) {
        for (const auto& c : thrown_cases()) {
            SCOPED_TRACE(std::string(where) + ", " + c.name);
            auto [upstream, first] = async::make_promise_handle<int>();
            auto [downstream, second] = async::make_promise_handle<int>();
            first.then(
                [downstream = std::move(downstream), raise = c.raise](async::result<int>&& r) {
                    // Taking the upstream value first shows that the upstream succeeded, so the
                    // error the waiter gets can only be the one raised on the next line.
                    const int v = std::move(r).get();
                    raise();
                    downstream.set_value(v);
                },
                target);
            // The producer's store returns normally: the continuation's error
            // went to the continuation's own waiter.
            EXPECT_NO_THROW(upstream.set_value(1));
            // `downstream` moved into the continuation, so its waiter depends wholly on what
            // becomes of that lambda.
            EXPECT_EQ(outcome_of(std::move(second)), c.expected);
        }
    }
}

TEST(failure_delivery, a_task_body_that_throws_fails_its_promise_and_the_next_task_runs)
{
    // With a single worker, the task after the failure needs the very thread that met the
    // exception; a worker lost to it would turn the second check into "timed out".
    async::bg_queue q(1);
    for (const auto& c : thrown_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of(async::run_on_bg_queue(q,
                                                    [raise = c.raise] {
                                                        raise();
                                                        return 1;
                                                    })),
                  c.expected);
        EXPECT_EQ(outcome_of(async::run_on_bg_queue(q, [] { return 2; })), "value");
    }
}

TEST(failure_delivery, a_chain_step_that_throws_fails_the_chain)
{
    async::bg_queue q(2);
    for (const auto& c : thrown_cases()) {
        SCOPED_TRACE(c.name);
        // The first step succeeds with 1 and the second throws instead of returning it, so the
        // promise checked is that of the failing step.
        auto chained = async::run_on_bg_queue(q, [] { return 1; })
                           .then(
                               [raise = c.raise](int v) {
                                   raise();
                                   return v;
                               },
                               async::continuation_target::on(q));
        EXPECT_EQ(outcome_of(std::move(chained)), c.expected);
    }
}

TEST(failure_delivery, a_producer_gone_without_a_result_cancels_its_promise_instead_of_leaving_it_pending)
{
    auto [producer, consumer] = async::make_promise_handle<int>();
    auto copy = producer;
    // Assigning an empty handle gives up this share of the producer; `copy` still holds the other,
    // so nothing may be cancelled yet.
    producer = {};
    EXPECT_FALSE(consumer.is_cancelled()) << "a copy of the producer still lives";
    copy = {};
    // Read straight after the assignment with no wait: dropping the last handle has to cancel at
    // once, on this thread.
    EXPECT_TRUE(consumer.is_cancelled());
    EXPECT_EQ(outcome_of(std::move(consumer)), cancelled_text);

    // A settled promise keeps its value when its producer goes.
    auto [settler, settled] = async::make_promise_handle<int>();
    settler.set_value(7);
    settler = {};
    EXPECT_EQ(settled.get(), 7);
}

TEST(failure_delivery, continuations_that_throw_from_many_threads_all_settle_their_downstreams)
{
    async::bg_queue q(4);
    // Values run from 0 to 399, so 200 continuations throw and 200 deliver, spread over the pool's
    // workers.
    constexpr int count = 400;
    std::vector<async::promise<int>> waited;
    std::vector<async::handle_base<int>> upstreams;
    for (int i = 0; i < count; ++i) {
        auto [upstream, first] = async::make_promise_handle<int>();
        auto [downstream, second] = async::make_promise_handle<int>();
        first.then(
            [downstream = std::move(downstream)](async::result<int>&& r) {
                const int v = std::move(r).get();
                if (v % 2 == 1) {
                    // The throw also ends the path that would use `downstream`; its waiter must
                    // see this error, not the cancellation that dropping an unsettled handle
                    // brings.
                    throw std::bad_alloc();
                }
                downstream.set_value(v);
            },
            async::continuation_target::any_thread());
        upstreams.push_back(std::move(upstream));
        waited.push_back(std::move(second));
    }
    for (int i = 0; i < count; ++i) {
        q.submit([upstream = upstreams[static_cast<std::size_t>(i)], i] { upstream.set_value(i); });
    }
    // Each task has its own copy by now, so clearing cancels nothing; it leaves the tasks as the
    // last owners, and the handles go on the workers after the store.
    upstreams.clear();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // For example, 3 is odd and must give "bad_alloc", while 4 is passed on and gives "value".
        EXPECT_EQ(outcome_of(std::move(waited[static_cast<std::size_t>(i)])), i % 2 == 1 ? "bad_alloc" : "value");
    }
}

} // namespace
