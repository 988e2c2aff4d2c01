/*
 * Checks the loop that runs asynchronous steps one by one and the streamed evaluation of filters
 * and orderings built from batches. The streaming tests pick a memory budget that yields a wanted
 * batch size, then hold back or fail reads from a chosen row to fix how far a run can get.
 * Progress is observed through the log lines each run writes, and results through the promise it
 * returns. The runs share one background pool, and the streaming tests also need the main queue
 * that their fixture provides.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "sqx/fetch_support.hpp"
#include "sqx/flow/fetch_planning.hpp"
#include "sqx/flow/stream_compute.hpp"
#include "support/await_promise.hpp"

namespace {

using fetch_test::column;
using fetch_test::counting;
using fetch_test::installed_log;
using fetch_test::query_fixture;
using fetch_test::set_bits;
using test_support::await;

// Created on the first call and kept until the process ends. Initialisation of a local static is
// thread-safe, which matters because the concurrent test calls this from its workers.
const async::queue& pool()
{
    static const async::queue four = async::bg_queue(4);
    return four;
}

// Works back from a wanted batch size to a memory budget. For 200 rows, 200 view bytes, overhead
// 320 and batch 64, a row costs (200 + 64000) / 200 = 321 bytes, giving 2 * 321 * 64 = 41088. The
// rows must not be 0, since they are the divisor.
std::uint64_t memory_for_batches(std::int64_t rows, std::uint64_t view_bytes, std::int64_t overhead, std::int64_t batch)
{
    const auto per_row = (view_bytes + static_cast<std::uint64_t>(overhead * rows)) / static_cast<std::uint64_t>(rows);
    return 2 * per_row * static_cast<std::uint64_t>(batch);
}

TEST(run_sequentially, calls_each_step_after_the_previous_one_and_stops_at_the_first_error)
{
    struct case_type {
        const char* name;
        std::int64_t count;
        std::int64_t failing;
        bool on_pool;
        std::int64_t calls;
        bool fails;
    };
    // A failing index of -1 matches no step. The failing step itself counts as called, so failing
    // at 2 gives three calls: 0, 1 and 2. With 200000 steps, a stack frame kept per finished step
    // could exhaust the stack.
    const std::vector<case_type> cases = {
        {"no step", 0, -1, false, 0, false},
        {"many steps complete at once, without recursion", 200000, -1, false, 200000, false},
        {"steps completing on a pool", 50, -1, true, 50, false},
        {"a failing step ends the loop", 6, 2, false, 3, true},
        {"a failing step on a pool ends the loop", 6, 2, true, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto calls = std::make_shared<std::vector<std::int64_t>>();
        auto loop = sqx::impl::run_sequentially(c.count, [calls, c](std::int64_t i) {
            // There is no lock here: the vector relies on each call coming after the previous step
            // has completed, even when steps run on the pool.
            calls->push_back(i);
            // Captures by value, since on the pool the step may run after this callback has
            // returned.
            const auto step = [i, failing = c.failing] {
                if (i == failing) {
                    throw std::runtime_error("step " + std::to_string(i) + " failed");
                }
            };
            if (c.on_pool) {
                return async::run_on_bg_queue(pool(), step);
            }
            // A failure here is thrown straight out of the callback, not delivered by a promise.
            // The loop must turn it into a failed result, because the call to run_sequentially
            // stands outside EXPECT_THROW.
            step();
            return async::make_fulfilled_void();
        });
        if (c.fails) {
            EXPECT_THROW(await(std::move(loop)), std::runtime_error);
        } else {
            EXPECT_NO_THROW(await(std::move(loop)));
        }
        ASSERT_EQ(static_cast<std::int64_t>(calls->size()), c.calls);
        for (std::int64_t i = 0; i < c.calls; ++i) {
            ASSERT_EQ((*calls)[static_cast<std::size_t>(i)], i);
        }
    }
}

class streaming : public fetch_test::with_main_queue {};

TEST_F(streaming, the_span_closes_once_the_stream_is_set_up_before_its_batches_complete)
{
    installed_log log;
    query_fixture f({column("x", counting(200), 199)});
    // Reads from row 64 on wait for open_gate, so only the first batch can finish while the log is
    // inspected. It is set before the run starts.
    f.columns[0]->gate_from = 64;
    const auto statement = f.compile("SELECT * FROM t WHERE x % 2 = 0");
    auto result = sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources,
                                                 {pool(), memory_for_batches(200, 200, 320, 64)});
    // The stream is set up on the main queue; its DONE line comes while
    // batch 2 is still being read.
    const std::string done = "Streaming and computing... DONE in ";
    // Polls for about three seconds at least; if the line never comes, the ASSERT below fails
    // instead of the test hanging.
    for (int wait = 0; wait < 3000 && log->lines_starting(done).empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(log->lines_starting(done).size(), 1u);
    EXPECT_EQ(log->lines_starting("Streaming and computing... START").size(), 1u);
    // With the gate still closed the result must be pending, which shows that the span did not
    // wait for the batches.
    EXPECT_FALSE(result.is_ready());
    f.columns[0]->open_gate();
    const auto bits = await(std::move(result));
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0].count(), 100u);
    // One computation span per batch.
    EXPECT_EQ(log->lines_starting("Computing expressions... DONE in ").size(), 4u);
}

TEST_F(streaming, a_failed_fetch_ends_the_stream_before_later_batches_are_computed)
{
    installed_log log;
    // Five batches of 64 rows; the read of batch 3 (rows 128 on) fails.
    query_fixture f({column("x", counting(320), 319)});
    f.columns[0]->fail_from = 128;
    const auto statement = f.compile("SELECT * FROM t WHERE x > 1");
    EXPECT_THROW((void)await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources,
                                                            {pool(), memory_for_batches(320, 320, 320, 64)})),
                 fetch_test::read_failure);
    // Batches 1 and 2 are computed. Batch 3 fails in its read, before its computation starts, and
    // batches 4 and 5 are not computed either.
    EXPECT_EQ(log->lines_starting("Computing expressions... START").size(), 2u);
}

TEST_F(streaming, a_cancelled_run_completes_nothing)
{
    query_fixture f({column("x", counting(200), 199)});
    f.columns[0]->gate_from = 64;
    const auto statement = f.compile("SELECT * FROM t ORDER BY x");
    auto result = sqx::impl::run_impl<sqx::order_t<long>>(statement, f.context, f.sources,
                                                          {pool(), memory_for_batches(200, 200, 480, 64)});
    // The cancel has to come before the gate opens; otherwise the run could finish first and await
    // would return a value.
    result.cancel();
    f.columns[0]->open_gate();
    EXPECT_THROW((void)await(std::move(result)), std::exception);
}

// Several threads stream filter and ordering queries at once over one pool
// and one main queue; every run must give its own exact result.
TEST_F(streaming, concurrent_streamed_queries_give_exact_results)
{
    constexpr std::int64_t rows = 3000;
    constexpr int threads = 4;
    constexpr int runs = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Takes t by value because the loop changes it. The shared counter is taken by reference
        // and outlives the workers, which are joined below.
        workers.emplace_back([t, &wrong] {
            for (int run = 0; run < runs; ++run) {
                query_fixture f({column("x", counting(rows), rows - 1)});
                // k lies between 2 and 6 and shifts with thread and run, so different filters are
                // in flight together; t = 3, run = 3 gives 2 + 6 % 5 = 3.
                const std::int64_t k = 2 + (t + run) % 5;
                const auto statement =
                    f.compile("SELECT * FROM t WHERE x % " + std::to_string(k) + " = 0 ORDER BY x % 3");
                auto bits = await(sqx::impl::run_impl_bit_vector(statement.filter, f.context, f.sources,
                                                                 {pool(), memory_for_batches(rows, rows, 320, 256)}));
                auto caches = await(sqx::impl::run_impl<sqx::order_t<long>>(
                    statement, f.context, f.sources, {pool(), memory_for_batches(rows, rows, 480, 200)}));
                std::vector<std::int64_t> expected_bits;
                for (std::int64_t r = 0; r < rows; r += k) {
                    expected_bits.push_back(r);
                }
                std::vector<std::int64_t> expected_order;
                // All 3000 rows are expected, not just those passing the filter, since the
                // ordering run does not apply WHERE. Rows 0, 3, 6 and on come first, then 1, 4, 7,
                // so ties must keep row order across batches.
                for (std::int64_t m = 0; m < 3; ++m) {
                    for (std::int64_t r = m; r < rows; r += 3) {
                        expected_order.push_back(r);
                    }
                }
                std::vector<std::int64_t> order;
                for (auto p : caches.at(0).positions) {
                    // Positions index into records, so the row is read from the record; the
                    // comparison then does not depend on where a record is stored.
                    order.push_back(caches[0].records[static_cast<std::size_t>(p)].row);
                }
                // The size test comes first so that bits[0] is read only when it exists.
                if (bits.size() != 1 || set_bits(bits[0]) != expected_bits || order != expected_order) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
