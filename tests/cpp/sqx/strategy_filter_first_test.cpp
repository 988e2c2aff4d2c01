/*
 * Checks statements that have a WHERE next to an ordering or a sampling: the filter is computed
 * once, the sources are cut to the matching rows, and the rest of the statement runs over those
 * rows for each parameter set. rest_flow swaps the ordering pass of flow_double for one that works
 * out its order from the table it gets, and keeps the other stages. Some tests enter through
 * select_execution_context, others call run_filter_first directly. A failure or a cancel has to
 * reach the output promise and keep the ordering pass from starting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/exception.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/strategies/strategy_filter_first.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "sqx/strategies/strategy_utilities.hpp"
#include "strategy_fixture.hpp"
#include "support/await_promise.hpp"
#include "top_k_index_double.hpp"

namespace {

using namespace strategy_test;
using test_support::await;

// The ordering pass orders the rows of the table it is given by descending
// row position, so an output lists its table's rows last to first; it
// records the row count of every table it was given.
struct rest_flow {
    // Serves the stages other than the ordering. Its order_caches have no effect here, since
    // flow() replaces the pass that would return them.
    flow_double doubles;
    // Shared with the lambda that flow() returns, so a test can read the counts after the run, and
    // an empty vector means that the ordering pass never ran.
    std::shared_ptr<std::vector<std::int64_t>> ordered_rows = std::make_shared<std::vector<std::int64_t>>();

    sqx::impl::data_flow flow() const
    {
        auto f = doubles.flow();
        f.compute_order_results = [seen = ordered_rows, passes = doubles.passes](const query_core::statement& s,
                                                                                 const sqx::parsing_context& ctx,
                                                                                 const sqx::table& t) {
            // The replaced pass recorded its statements too, and the tests still look at them.
            passes->push_back(s);
            const auto n = sqx::impl::table_row_count(t);
            seen->push_back(n);
            icm::vector<sqx::impl::order_cache> caches;
            // A null parameter array counts as one set, so there is at least one cache unless the
            // array is empty.
            const std::size_t sets = ctx.parameters.is_null() ? 1 : ctx.parameters.size();
            for (std::size_t k = 0; k < sets; ++k) {
                std::vector<float> keys;
                std::vector<std::int64_t> order;
                // For n = 4 the keys are 0, -1, -2, -3 and the order is 3, 2, 1, 0: the smallest
                // key, at the last row, comes first.
                for (long p = 0; p < n; ++p) {
                    keys.push_back(static_cast<float>(-p));
                    order.push_back(n - 1 - p);
                }
                caches.push_back(order_cache_of(keys, order));
            }
            return async::make_fulfilled_promise(std::move(caches));
        };
        return f;
    }
};

TEST(strategy_filter_first, writes_no_line_of_its_own_and_runs_the_rest_over_the_matching_rows)
{
    const auto t = table_of({{"", numbered_source(10)}});
    rest_flow flow;
    scoped_sink log;
    const auto s = compile("SELECT * FROM t WHERE r > 5 ORDER BY a", t);
    const auto tables = await(sqx::impl::select_execution_context(s, run_context(), t, flow.flow()));
    ASSERT_EQ(tables.size(), 1u);
    // r > 5 leaves rows 6 to 9, which sit at positions 0 to 3 of the cut table; the ordering
    // reverses them.
    EXPECT_EQ(rows_of(tables[0]), (std::vector<std::int64_t>{9, 8, 7, 6}));
    // The whole log is compared, so the one line must be that of the strategy which ran the rest.
    EXPECT_EQ(log.sink->lines(), (std::vector<std::string>{"Execution context - only_order_by"}));
    EXPECT_EQ(*flow.doubles.filter_passes, 1);
    ASSERT_EQ(flow.doubles.passes->size(), 1u);
    // The rest is handed on without its WHERE, as the rows are already cut to the matches.
    EXPECT_FALSE(query_core::is_set(flow.doubles.passes->front().filter));
}

TEST(strategy_filter_first, the_rest_of_a_sampled_statement_is_a_full_scan_over_the_matching_rows)
{
    const auto t = table_of({{"", numbered_source(10)}});
    rest_flow flow;
    // The full pass hands back one cache per parameter set, and a run without parameters has one.
    // It must be set before flow() copies the caches.
    flow.doubles.computed_caches.resize(1);
    scoped_sink log;
    const auto s = compile("SELECT * FROM t WHERE r > 5 SAMPLE BY a", t);
    const auto tables = await(sqx::impl::select_execution_context(s, run_context(), t, flow.flow()));
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(log.sink->lines(), (std::vector<std::string>{"Execution context - full_linear_scan"}));
}

TEST(strategy_filter_first, every_parameter_set_gets_its_own_rest_run_even_over_no_rows)
{
    const auto t = table_of({{"", numbered_source(10)}});
    rest_flow flow;
    scoped_sink log;
    // The query names no parameter; the three values are there to make three sets.
    const auto parameters = nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3});
    for (const char* where : {"r > 5", "r > 50"}) {
        SCOPED_TRACE(where);
        // The same flow serves both filters, so the counts of the first have to be cleared before
        // the second.
        flow.ordered_rows->clear();
        *flow.doubles.filter_passes = 0;
        const auto s = compile(std::string("SELECT * FROM t WHERE ") + where + " ORDER BY a", t);
        const auto tables = await(sqx::impl::run_filter_first(s, run_context(parameters), t, flow.flow()));
        ASSERT_EQ(tables.size(), 3u);
        // Rows 6 to 9 match r > 5 and no row matches r > 50, yet the ordering pass is expected
        // three times in both cases.
        const std::int64_t matching = std::string(where) == "r > 5" ? 4 : 0;
        EXPECT_EQ(*flow.ordered_rows, (std::vector<std::int64_t>(3, matching)));
        // One filter pass answers for all three sets.
        EXPECT_EQ(*flow.doubles.filter_passes, 1);
        for (const auto& table : tables) {
            EXPECT_EQ(static_cast<std::int64_t>(rows_of(table).size()), matching);
        }
    }
}

TEST(strategy_filter_first, a_failing_where_or_context_fails_the_output_and_runs_no_rest)
{
    const auto t = table_of({{"", numbered_source(10)}});
    const auto s = compile("SELECT * FROM t WHERE r > 5 ORDER BY a", t);
    {
        rest_flow flow;
        auto f = flow.flow();
        // The error comes as a failed promise and not as a throw, the way an asynchronous stage
        // reports it.
        f.compute_filter_bits = [](const query_core::generic_functor<nd::array>&, const sqx::parsing_context&,
                                   const sqx::table&) -> async::promise<icm::vector<icm::bit_vector>> {
            return async::make_error_promise<icm::vector<icm::bit_vector>>(
                std::make_exception_ptr(std::runtime_error("where failed")));
        };
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                      [&] { (void)await(sqx::impl::run_filter_first(s, run_context(), t, f)); }),
                  "where failed");
        EXPECT_TRUE(flow.ordered_rows->empty());
    }
    {
        rest_flow flow;
        auto f = flow.flow();
        // The context is resolved ahead of the filter, so a failure here must leave the filter
        // count at 0.
        f.resolve_function = [](const sqx::table&, const sqx::impl::statement_references&, const nd::array&,
                                const sqx::options&) -> async::promise<sqx::parsing_context> {
            return async::make_error_promise<sqx::parsing_context>(
                std::make_exception_ptr(std::runtime_error("Function 'NOPE' is not found.")));
        };
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                      [&] { (void)await(sqx::impl::run_filter_first(s, run_context(), t, f)); }),
                  "Function 'NOPE' is not found.");
        EXPECT_EQ(*flow.doubles.filter_passes, 0);
    }
}

// A cancel of the run that lands while the filter computes, and so before
// the promise of the rest exists, still keeps the rest from starting: the
// filter's completion can start it inline, ahead of the cancel reaching it.
TEST(strategy_filter_first, a_run_cancelled_before_or_while_its_filter_computes_starts_no_rest)
{
    const auto t = table_of({{"", numbered_source(10)}});
    const auto s = compile("SELECT * FROM t WHERE r > 5 ORDER BY a", t);
    enum class cancel_at { never, before_the_run, during_the_filter };
    struct row {
        const char* name;
        cancel_at at;
        // 0 when the flag is set before the start. A cancel during the filter still counts 1,
        // because the wrapper sets the flag and then runs the filter double, which counts its
        // pass.
        int filter_passes;
    };
    for (const row& c : {row{"uncancelled", cancel_at::never, 1}, row{"before the run", cancel_at::before_the_run, 0},
                         row{"while the filter computes", cancel_at::during_the_filter, 1}}) {
        SCOPED_TRACE(c.name);
        rest_flow flow;
        auto cancelled = std::make_shared<std::atomic<bool>>(c.at == cancel_at::before_the_run);
        auto f = flow.flow();
        // Wrapped before the run gets the flow. The wrapper is installed for each case, but sets
        // the flag just for the cancel during the filter.
        strategy_test::cancel_while_filtering(f, cancelled, c.at == cancel_at::during_the_filter);
        auto ctx = run_context();
        ctx.run_cancelled = cancelled;
        auto run = sqx::impl::select_execution_context(s, ctx, t, f);
        // Read before the await, so the filter must have run within the call itself. That is the
        // inline completion that this test is about.
        EXPECT_EQ(*flow.doubles.filter_passes, c.filter_passes);
        if (c.at == cancel_at::never) {
            const auto tables = await(std::move(run));
            ASSERT_EQ(tables.size(), 1u);
            EXPECT_EQ(rows_of(tables[0]), (std::vector<std::int64_t>{9, 8, 7, 6}));
            // One ordering pass over the four matching rows, which shows that the empty list in
            // the cancelled cases is down to the cancel.
            EXPECT_EQ(*flow.ordered_rows, (std::vector<std::int64_t>{4}));
        } else {
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
            EXPECT_TRUE(flow.ordered_rows->empty()) << "the rest ran after the cancel";
        }
    }
}

} // namespace
