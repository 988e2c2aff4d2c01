// Thousands of promises settled at once on several threads into one join,
// awaited from the test thread: every value arrives in its place, a failure
// wins once, and a wait that gives up early leaves nothing behind that a late
// settlement could still touch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/when_all.hpp"
#include "test_support.hpp"

namespace {

constexpr int inputs_per_join = 3000;
constexpr int settling_threads = 4;

// Settles producer `i` with `i`, except the one at `failing` (if any), which
// fails with "input {i} failed".
void settle(std::vector<async::handle_base<int>>& producers, int from, int step, int failing)
{
    for (int i = from; i < static_cast<int>(producers.size()); i += step) {
        if (i == failing) {
            producers[static_cast<std::size_t>(i)].set_exception(
                std::make_exception_ptr(std::runtime_error("input " + std::to_string(i) + " failed")));
        } else {
            producers[static_cast<std::size_t>(i)].set_value(i);
        }
    }
}

// Settles every producer from several threads at once, all released together.
void settle_concurrently(std::vector<async::handle_base<int>>& producers, int failing)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < settling_threads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            settle(producers, t, settling_threads, failing);
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : threads) {
        t.join();
    }
}

std::string outcome_of(std::future<std::vector<int>>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        const auto values = f.get();
        for (int i = 0; i < static_cast<int>(values.size()); ++i) {
            if (values[static_cast<std::size_t>(i)] != i) {
                return "value " + std::to_string(i) + " out of place";
            }
        }
        return "all " + std::to_string(values.size());
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct join_case {
    std::string name;
    int failing; // index of the failing input, or -1
    std::string expected;
};

TEST(when_all_stress, inputs_settled_on_several_threads_at_once_complete_the_join_once)
{
    async_test::scoped_main_queue main;
    const std::vector<join_case> cases = {
        {"every input succeeds", -1, "all " + std::to_string(inputs_per_join)},
        {"one input in the middle fails", inputs_per_join / 2, "input 1500 failed"},
        {"the last input fails", inputs_per_join - 1, "input 2999 failed"},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round));
            std::vector<async::handle_base<int>> producers;
            std::vector<async::promise<int>> inputs;
            for (int i = 0; i < inputs_per_join; ++i) {
                auto [producer, p] = async::make_promise_handle<int>();
                producers.push_back(std::move(producer));
                inputs.push_back(std::move(p));
            }
            auto future = async::to_std_future(async::when_all(std::move(inputs)));
            settle_concurrently(producers, c.failing);
            EXPECT_EQ(outcome_of(future), c.expected);
        }
    }
}

// The waiter gives up while the inputs are still being settled: the join, its
// future and its inputs' continuations must stay sound for the settlements
// that come later.
TEST(when_all_stress, a_wait_that_times_out_leaves_the_join_safe_for_late_settlements)
{
    async_test::scoped_main_queue main;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<async::handle_base<int>> producers;
        std::vector<async::promise<int>> inputs;
        for (int i = 0; i < inputs_per_join; ++i) {
            auto [producer, p] = async::make_promise_handle<int>();
            producers.push_back(std::move(producer));
            inputs.push_back(std::move(p));
        }
        std::thread settler([&] { settle_concurrently(producers, round % 2 == 0 ? -1 : inputs_per_join / 3); });
        {
            auto future = async::to_std_future(async::when_all(std::move(inputs)));
            (void)future.wait_for(std::chrono::microseconds(round * 50));
            // The future, and with it the only handle of the join, goes here.
        }
        settler.join();
        EXPECT_TRUE(main.drain());
    }
}

// Background work: thousands of queued tasks whose chained steps run on the
// pool and on the main queue, joined and awaited from the test thread.
TEST(when_all_stress, chained_background_work_joins_in_input_order)
{
    async_test::scoped_main_queue main;
    async::queue pool = async::bg_queue(settling_threads);
    struct chain_case {
        std::string name;
        std::function<async::continuation_target()> target;
    };
    const std::vector<chain_case> cases = {
        {"steps where the work completes", [] { return async::targets::here(); }},
        {"steps on the main queue", [] { return async::targets::main_queue(); }},
        {"steps back on the pool", [&pool] { return async::continuation_target::on(pool); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<async::promise<int>> inputs;
        for (int i = 0; i < inputs_per_join; ++i) {
            inputs.push_back(
                async::run_on_bg_queue(pool, [i] { return i * 2; }).then([](int v) { return v / 2; }, c.target()));
        }
        auto future = async::to_std_future(async::when_all(std::move(inputs)));
        EXPECT_EQ(outcome_of(future), "all " + std::to_string(inputs_per_join));
    }
    // A join abandoned while its work runs: late results reach no freed state.
    for (int round = 0; round < 5; ++round) {
        std::vector<async::promise<int>> inputs;
        for (int i = 0; i < 500; ++i) {
            inputs.push_back(async::run_on_bg_queue(pool, [i] {
                                 return i;
                             }).then([](int v) { return v; }, async::targets::main_queue()));
        }
        auto joined = async::when_all(std::move(inputs));
        if (round % 2 == 1) {
            joined.cancel();
        }
    }
    EXPECT_EQ(async::to_std_future(async::run_on_bg_queue(pool, [] { return 1; })).get(), 1);
    EXPECT_TRUE(main.drain());
}

} // namespace
