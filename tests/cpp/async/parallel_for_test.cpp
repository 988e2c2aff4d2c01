/*
 * Runs parallel_for on a real pool and checks coverage of the range, failure, nested waiting and
 * cancellation. Each test first sets up a main queue and publishes a general background queue,
 * because parallel_for is given no queue of its own. The loop bodies record into atomics, counters
 * and gates on the test's stack, and the tests wait for the loop's promise, or for the bodies
 * themselves, before they judge what was recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/parallel_for.hpp"
#include "test_support.hpp"

namespace {

using async_test::gate;

// Publishes a general background queue for the life of the object.
class scoped_general_queue {
public:
    explicit scoped_general_queue(std::int32_t threads) : queue_(async::bg_queue(threads))
    {
        async::set_general_bg_queue(queue_);
    }
    // The destructor body runs before queue_ is destroyed, so an empty queue takes its place as
    // the general one first.
    ~scoped_general_queue() { async::set_general_bg_queue(async::queue{}); }
    const async::queue& get() const { return queue_; }

private:
    async::queue queue_;
};

std::string outcome_of(std::future<void>& f)
{
    if (f.wait_for(async_test::bounded) != std::future_status::ready) {
        return "still pending";
    }
    try {
        f.get();
        return "done";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(parallel_for, runs_every_index_exactly_once)
{
    async_test::scoped_main_queue main;
    scoped_general_queue pool(4);
    struct range {
        std::int64_t begin, end;
    };
    // The ranges cover 1000 indices, a negative start with 16, a single index, an empty range and
    // a reversed one; the last two must complete without running the body.
    for (const auto r : {range{0, 1000}, range{-7, 9}, range{5, 6}, range{3, 3}, range{4, 2}}) {
        SCOPED_TRACE(::testing::Message() << "[" << r.begin << ", " << r.end << ")");
        // Clamped before the cast: for [4, 2) the difference is -2, which as a size_t would become
        // a huge array size.
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(r.end - r.begin, 0));
        auto hits = std::make_unique<std::atomic<int>[]>(n);
        std::atomic<bool> out_of_range{false};
        auto f = async::to_std_future(async::parallel_for(r.begin, r.end, [&](std::int64_t i) {
            // Checked before the write, since a stray index would land outside hits. In [-7, 9)
            // index -7 goes to slot 0 and index 8 to slot 15.
            if (i < r.begin || i >= r.end) {
                out_of_range = true;
                return;
            }
            ++hits[static_cast<std::size_t>(i - r.begin)];
        }));
        EXPECT_EQ(outcome_of(f), "done");
        EXPECT_FALSE(out_of_range);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i].load(), 1) << "index " << i;
        }
    }
}

TEST(parallel_for, fails_with_the_body_error_once_no_iteration_runs_any_more)
{
    async_test::scoped_main_queue main;
    scoped_general_queue pool(4);
    struct row {
        std::string name;
        std::function<bool(std::int64_t)> fails;
        // Only a prefix, because when every index fails it is open which one's error is reported.
        std::string expected_prefix;
    };
    const std::vector<row> rows = {
        {"one index fails", [](std::int64_t i) { return i == 137; }, "index 137 failed"},
        {"every index fails", [](std::int64_t) { return true; }, "index "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<int> inside{0};
        // Starts at -1, so that 0 can only come from the continuation.
        int inside_at_completion = -1;
        std::string error;
        gate done;
        auto loop = async::parallel_for(0, 10000, [&](std::int64_t i) {
            ++inside;
            // Leaves through a destructor so that the count also drops when the body throws.
            struct leave {
                std::atomic<int>& n;
                ~leave() { --n; }
            } guard{inside};
            if (r.fails(i)) {
                throw std::runtime_error("index " + std::to_string(i) + " failed");
            }
        });
        loop.then(
            [&](async::result<void>&& outcome) {
                // Sampled first, at the moment of completion. The plain variables written here are
                // read by the test only after the gate has opened.
                inside_at_completion = inside.load();
                try {
                    std::move(outcome).get();
                    error = "no error";
                } catch (const std::exception& e) {
                    error = e.what();
                }
                done.open();
            },
            async::continuation_target::any_thread());
        ASSERT_TRUE(done.wait());
        // rfind with position 0 matches only at the start of the text, and gives 0 when the prefix
        // is there.
        EXPECT_EQ(error.rfind(r.expected_prefix, 0), 0u) << error;
        EXPECT_EQ(inside_at_completion, 0);
    }
}

TEST(parallel_for, waiting_from_inside_the_workers_does_not_deadlock)
{
    async_test::scoped_main_queue main;
    scoped_general_queue pool(3);
    // More loops than workers, each waited for by a worker; the loops of the
    // bodies nest a further loop that is waited for as well.
    std::vector<async::promise<int>> outer;
    // Five tasks on three workers, each blocking on its loop, so all workers can be waiting at the
    // same time.
    for (int k = 0; k < 5; ++k) {
        outer.push_back(async::run_on_bg_queue(pool.get(), [] {
            std::atomic<int> sum{0};
            auto f = async::to_std_future(async::parallel_for(0, 8, [&](std::int64_t) {
                auto inner = async::to_std_future(async::parallel_for(0, 50, [&](std::int64_t) { ++sum; }));
                if (inner.wait_for(async_test::bounded) == std::future_status::ready) {
                    inner.get();
                }
            }));
            if (f.wait_for(async_test::bounded) != std::future_status::ready) {
                // A value no sum can have, so a timeout shows up as a wrong result rather than a
                // hang.
                return -1;
            }
            f.get();
            return sum.load();
        }));
    }
    for (auto& p : outer) {
        auto f = async::to_std_future(std::move(p));
        ASSERT_EQ(f.wait_for(async_test::bounded), std::future_status::ready);
        // 8 outer indices times 50 inner ones, each adding 1.
        EXPECT_EQ(f.get(), 400);
    }
}

TEST(parallel_for, cancelling_starts_no_further_index)
{
    async_test::scoped_main_queue main;
    scoped_general_queue pool(2);
    std::atomic<int> ran{0};
    async_test::counter entered, left;
    gate release;
    auto loop = async::parallel_for(0, 1000, [&](std::int64_t) {
        ++ran;
        entered.arrive();
        release.wait();
        left.arrive();
    });
    auto f = async::to_std_future(loop);
    // Both workers are now held inside the body, so exactly two indices have started when the
    // cancel comes.
    ASSERT_TRUE(entered.wait_for_count(2));
    EXPECT_TRUE(loop.cancel());
    EXPECT_TRUE(loop.is_cancelled());
    release.open();
    EXPECT_EQ(outcome_of(f), "The async operation was cancelled.");
    ASSERT_TRUE(left.wait_for_count(2));
    // Both workers free again: nothing of the loop is running or queued.
    async_test::counter both;
    std::vector<async::promise<bool>> probes;
    // Each probe waits for the other to arrive, so both return true only if two workers are free
    // at the same time.
    for (int i = 0; i < 2; ++i) {
        probes.push_back(async::run_on_bg_queue(pool.get(), [&] {
            both.arrive();
            return both.wait_for_count(2);
        }));
    }
    for (auto& p : probes) {
        auto pf = async::to_std_future(std::move(p));
        ASSERT_EQ(pf.wait_for(async_test::bounded), std::future_status::ready);
        EXPECT_TRUE(pf.get());
    }
    // Still the two indices from before the cancel, out of 1000.
    EXPECT_EQ(ran.load(), 2);
}

} // namespace
