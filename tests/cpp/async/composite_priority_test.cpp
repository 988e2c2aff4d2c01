/*
 * Checks that a priority set on a composite promise reaches the task queued underneath it. Each
 * table row builds one kind of composite and hands back only its priority setter, so a single loop
 * can drive them all. The loop holds the only worker while it queues the work and changes the
 * priority, then reads the resulting order from a journal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/combine.hpp"
#include "async/retryable_promise.hpp"
#include "async/shared_promise.hpp"
#include "async/when_all.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;
using async_test::hold_worker;

// Builds a composite promise over work queued on `q` that notes "composite"
// when it runs, and returns the composite's `set_priority`.
using builder =
    std::function<std::function<void(std::int32_t)>(const async::queue& q, async_test::journal<std::string>& ran)>;

// Hides the promise type behind a plain function. The shared_ptr is needed because std::function
// requires a copyable callable, and P may be movable only; it also keeps the promise alive as long
// as the setter.
template <typename P>
std::function<void(std::int32_t)> priority_of(P p)
{
    auto held = std::make_shared<P>(std::move(p));
    return [held](std::int32_t priority) { held->set_priority(priority); };
}

// The journal is captured by reference, so it must outlive the task.
async::promise<int> queued(const async::queue& q, async_test::journal<std::string>& ran)
{
    return async::run_on_bg_queue(q, [&ran] {
        ran.add("composite");
        return 1;
    });
}

TEST(composite_priority, set_priority_reaches_the_queued_work)
{
    async_test::scoped_main_queue main;
    const std::vector<std::pair<std::string, builder>> kinds = {
        {"chain", [](const auto& q, auto& ran) { return priority_of(queued(q, ran).then([](int x) { return x; })); }},
        {"when_all",
         [](const auto& q, auto& ran) {
             std::vector<async::promise<int>> inputs;
             inputs.push_back(queued(q, ran));
             return priority_of(async::when_all(std::move(inputs)));
         }},
        {"combine",
         [](const auto& q, auto& ran) {
             return priority_of(async::combine(queued(q, ran), async::make_fulfilled_promise(2)));
         }},
        {"retrying",
         [](const auto& q, auto& ran) {
             async::retry_policy policy;
             policy.max_attempts = 2;
             return priority_of(async::make_retryable_promise([&q, &ran] { return queued(q, ran); }, policy));
         }},
        {"shared waiter",
         [](const auto& q, auto& ran) {
             // The shared_promise ends with this lambda; the setter keeps only the waiter taken
             // from it.
             async::shared_promise<int> shared(queued(q, ran));
             return priority_of(shared.get_promise());
         }},
    };
    for (const auto& [name, build] : kinds) {
        SCOPED_TRACE(name);
        async::bg_queue q(1);
        gate release;
        ASSERT_TRUE(hold_worker(q, release));
        async_test::journal<std::string> ran;
        auto set_priority = build(q, ran);
        // The rival runs at 5, so raising the composite to 10 must put it first.
        q.submit([&] { ran.add("plain"); }, 5);
        set_priority(10);
        release.open();
        // At -1 this empty task ranks below both others, so once it finishes on the single worker,
        // both have made their journal entries.
        async::to_std_future(async::run_on_bg_queue(
                                 q, [] {}, -1))
            .get();
        EXPECT_EQ(ran.entries(), (std::vector<std::string>{"composite", "plain"}));
    }
}

} // namespace
