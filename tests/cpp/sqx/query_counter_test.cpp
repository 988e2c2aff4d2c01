// The process-wide count of query runs, through a test meter.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "sqx/flow/query_counter.hpp"
#include "support/test_meter.hpp"

namespace {

TEST(query_counter, is_made_while_telemetry_is_on_dropped_when_off_and_counts_each_run)
{
    test_support::scoped_test_meter meter;
    sqx::count_query(false);
    EXPECT_EQ(sqx::query_counter(), nullptr);
    EXPECT_FALSE(meter->counter("sqx.queries.total"));

    for (int i = 0; i < 50; ++i) {
        sqx::count_query(true);
    }
    ASSERT_NE(sqx::query_counter(), nullptr);
    const auto total = meter->counter("sqx.queries.total");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->total, 50U);
    EXPECT_EQ(total->description, "Number of SQX queries executed");
    EXPECT_EQ(total->unit, "queries");
    const auto gauge = meter->gauge("sqx.queries.rate");
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->description, "Number of SQX queries executed (rate)");
    EXPECT_EQ(gauge->unit, "queries/s");

    // Off: the run drops the counter and is not counted.
    sqx::count_query(false);
    EXPECT_EQ(sqx::query_counter(), nullptr);
    EXPECT_EQ(meter->counter("sqx.queries.total")->total, 50U);
    // On again: a new counter, under the same names.
    sqx::count_query(true);
    EXPECT_EQ(meter->counter("sqx.queries.total")->total, 51U);
    EXPECT_EQ(meter->gauge("sqx.queries.rate")->callbacks.size(), 1U);

    // Made at start whatever the setting.
    sqx::count_query(false);
    sqx::make_query_counter();
    EXPECT_NE(sqx::query_counter(), nullptr);
}

// Telemetry started after the module made its counter (by the endpoint
// setter, or a restart that installs a new meter): the next run makes the
// counter again under the meter now installed, so runs are exported.
TEST(query_counter, a_counter_made_before_the_installed_meter_is_made_again_under_it)
{
    sqx::count_query(false);
    sqx::make_query_counter();
    const auto made_without = sqx::query_counter();
    {
        test_support::scoped_test_meter first;
        sqx::count_query(true);
        EXPECT_NE(sqx::query_counter(), made_without);
        EXPECT_EQ(first->counter("sqx.queries.total")->total, 1U);
        const auto made_under_first = sqx::query_counter();
        sqx::count_query(true);
        EXPECT_EQ(sqx::query_counter(), made_under_first);
        {
            test_support::scoped_test_meter second;
            sqx::count_query(true);
            EXPECT_EQ(second->counter("sqx.queries.total")->total, 1U);
        }
        EXPECT_EQ(first->counter("sqx.queries.total")->total, 2U);
    }
    sqx::count_query(false);
}

// The rate gauge beside the query counter reports runs per second over the
// interval since it was last observed, and the counter counts whether or not
// a meter exports it.
TEST(query_counter, its_rate_reads_fifty_runs_over_ten_seconds_as_five_with_or_without_a_meter)
{
    using namespace std::chrono_literals;
    for (const bool exported : {true, false}) {
        SCOPED_TRACE(exported ? "test meter" : "no meter");
        std::optional<test_support::scoped_test_meter> meter;
        if (exported) {
            meter.emplace();
        }
        sqx::count_query(false);
        sqx::make_query_counter();
        auto* counter = dynamic_cast<telemetry::impl::counter_impl<unsigned long>*>(sqx::query_counter().get());
        ASSERT_NE(counter, nullptr);
        // Starts an interval at a time of the test's choosing.
        const auto start = telemetry::impl::counter_impl<unsigned long>::clock::now() + 1h;
        (void)counter->observe_rate(start);
        for (int i = 0; i < 50; ++i) {
            sqx::count_query(true);
        }
        EXPECT_DOUBLE_EQ(counter->observe_rate(start + 10s), 5.0);
        EXPECT_DOUBLE_EQ(counter->observe_rate(start + 10s + 3ms), 0.0);
        if (exported) {
            EXPECT_EQ((*meter)->counter("sqx.queries.total")->total, 50U);
        }
    }
}

// Many threads count while others read and remake the counter: no count is
// lost and no counter is made twice for one absence.
TEST(query_counter, many_threads_counting_lose_no_run)
{
    test_support::scoped_test_meter meter;
    sqx::count_query(false);
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            for (int i = 0; i < per_thread; ++i) {
                sqx::count_query(true);
            }
        });
    }
    workers.emplace_back([] {
        for (int i = 0; i < 200; ++i) {
            (void)sqx::query_counter();
            sqx::make_query_counter();
        }
    });
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(meter->counter("sqx.queries.total")->total, static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_EQ(meter->gauge("sqx.queries.rate")->callbacks.size(), 1U);
}

} // namespace
