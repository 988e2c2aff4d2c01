/*
 * Checks how a statement is matched to an execution context and what the contexts that need no
 * index search hand on. The choice depends on the clauses, the number of sources and whether an
 * index that can order is present and enabled; the started run then logs its context, asks the
 * data flow for filter, order or group passes and sends their results to the output stage. The
 * flow is a double that records each pass and returns caches filled in beforehand, so the number
 * of caches set by a test fixes the number of tables it may expect.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "strategy_fixture.hpp"

namespace {

using namespace strategy_test;
using sqx::impl::execution_context;

// The orders flag makes the double an index that can serve an ORDER BY; the top-k cases depend on
// it.
std::shared_ptr<index_double> ordering_index()
{
    auto index = std::make_shared<index_double>();
    index->orders = true;
    return index;
}

// One statement with its surroundings. index puts an ordering index into the flow, index_enabled
// lets the run use it; both are needed for top-k. chosen is what the planner returns, which may
// differ from the context that logs.
struct context_case {
    std::string query;
    int sources;
    bool index;
    bool index_enabled;
    execution_context chosen;
    // The line the started context logs; filter-first writes none, its rest
    // run writes its own.
    std::string logged;
};

// Compares the planner's answer with the log of the run that follows it, so that the two cannot
// drift apart.
TEST(strategy_selection, chooses_the_first_fitting_context_and_logs_it)
{
    // The border cases come in pairs. ORDER BY a runs alone over one source, but needs the full
    // scan over two, or with a LIMIT and no usable index; with the index enabled, the same LIMIT
    // gives top-k, also over two sources. A WHERE with ORDER BY or GROUP BY filters first and then
    // runs the rest as a statement of its own: with LIMIT 2 and no index, that rest is ORDER BY
    // with LIMIT, hence the full_linear_scan in the log.
    const std::vector<context_case> cases = {
        {"SELECT * FROM t", 1, false, true, execution_context::no_compute, "no_compute"},
        {"SELECT * FROM t LIMIT 5 OFFSET 2", 2, false, true, execution_context::no_compute, "no_compute"},
        {"SELECT * FROM t", 0, false, true, execution_context::no_compute, "no_compute"},
        {"SELECT * FROM t WHERE a > 10 LIMIT 2 OFFSET 1", 1, false, true, execution_context::only_predicate,
         "only_predicate"},
        {"SELECT * FROM t WHERE a > 10", 1, true, true, execution_context::only_predicate, "only_predicate"},
        {"SELECT * FROM t ORDER BY a", 1, false, true, execution_context::only_order_by, "only_order_by"},
        {"SELECT * FROM t ORDER BY a DESC", 1, true, true, execution_context::only_order_by, "only_order_by"},
        {"SELECT * FROM t ORDER BY a", 2, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t ORDER BY a LIMIT 3", 1, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t ORDER BY a LIMIT 3", 1, true, false, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t ORDER BY a LIMIT 3", 1, true, true, execution_context::top_k, "top_k"},
        {"SELECT * FROM t ORDER BY a LIMIT 3 OFFSET 2", 2, true, true, execution_context::top_k, "top_k"},
        {"SELECT * FROM t UNGROUP BY SPLIT ORDER BY a", 1, false, true, execution_context::only_order_by,
         "only_order_by"},
        {"SELECT * FROM t GROUP BY b", 1, false, true, execution_context::only_group_by, "only_group_by"},
        {"SELECT * FROM t GROUP BY b", 2, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t GROUP BY b LIMIT 2", 1, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t GROUP BY b ORDER BY a", 1, false, true, execution_context::full_linear_scan,
         "full_linear_scan"},
        {"SELECT * FROM t SAMPLE BY a", 1, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t UNGROUP BY SPLIT", 1, false, true, execution_context::full_linear_scan, "full_linear_scan"},
        {"SELECT * FROM t WHERE a > 10 ORDER BY a", 1, true, true, execution_context::filter_first, "only_order_by"},
        {"SELECT * FROM t WHERE a > 10 GROUP BY b", 1, false, true, execution_context::filter_first, "only_group_by"},
        {"SELECT * FROM t WHERE a > 10 ORDER BY a LIMIT 2", 1, true, true, execution_context::top_k_with_filter,
         "top_k_with_filter"},
        {"SELECT * FROM t WHERE a > 10 ORDER BY a LIMIT 2", 1, false, true, execution_context::filter_first,
         "full_linear_scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " over " + std::to_string(c.sources) + " sources");
        std::vector<std::pair<std::string, std::shared_ptr<heimdall::dataset_view>>> sources;
        for (int k = 0; k < c.sources; ++k) {
            sources.emplace_back(std::string(1, static_cast<char>('a' + k)), numbered_source(6));
        }
        const sqx::table t = table_of(sources);
        // A query cannot name columns of a table without sources, so for zero sources it is
        // compiled against a one-row table, while the planner and the run still get the empty t.
        const auto s = compile(c.query, c.sources == 0 ? table_of({{"a", numbered_source(1)}}) : t);
        flow_double flow;
        // One empty result per pass. The output stage gives one table per result, so without these
        // lines the contexts that run a pass would return none and the size check would fail.
        flow.order_caches.resize(1);
        flow.computed_caches.resize(1);
        if (c.index) {
            flow.top_k_index = ordering_index();
        }
        const auto ctx = run_context(nd::array(), c.index_enabled);
        EXPECT_EQ(sqx::impl::choose_execution_context(s, ctx, t, flow.flow()), c.chosen);

        // Opened after the planner's direct call, so the captured lines belong to the run below.
        scoped_sink log;
        if (c.logged.empty()) {
            EXPECT_EQ(test_support::thrown_text<sqx::exception>(
                          [&] { sqx::impl::select_execution_context(s, ctx, t, flow.flow()); }),
                      "The " + std::string(sqx::impl::execution_context_name(c.chosen)) +
                          " execution context is not available.");
            EXPECT_TRUE(log.sink->lines().empty());
            continue;
        }
        const auto tables = test_support::await(sqx::impl::select_execution_context(s, ctx, t, flow.flow()));
        EXPECT_EQ(tables.size(), 1u);
        // Compares the whole log: exactly one line, also for filter-first, where it names the
        // context of the rest.
        EXPECT_EQ(log.sink->lines(), std::vector<std::string>{"Execution context - " + c.logged});
    }
}

// The index answers with ranked rows and knows nothing of groups, samples or splits, so a
// statement with such a clause must stay off both index contexts even though it has ORDER BY and
// LIMIT.
TEST(strategy_selection, an_index_ordering_never_drops_grouping_sampling_or_ungrouping)
{
    const std::vector<std::string> queries = {
        "SELECT * FROM t GROUP BY b ORDER BY a LIMIT 3",
        "SELECT * FROM t ORDER BY a LIMIT 3 SAMPLE BY a",
        "SELECT * FROM t UNGROUP BY SPLIT ORDER BY a LIMIT 3",
        "SELECT * FROM t WHERE a > 1 GROUP BY b ORDER BY a LIMIT 3",
        // OFFSET without LIMIT asks the index for no rows.
        "SELECT * FROM t ORDER BY a OFFSET 3",
        "SELECT * FROM t WHERE a > 1 ORDER BY a OFFSET 3",
    };
    const sqx::table t = table_of({{"a", numbered_source(6)}});
    flow_double flow;
    flow.top_k_index = ordering_index();
    for (const auto& q : queries) {
        SCOPED_TRACE(q);
        const auto chosen = sqx::impl::choose_execution_context(compile(q, t), run_context(), t, flow.flow());
        // Which other context is taken does not matter here; the table above covers that choice.
        EXPECT_NE(chosen, execution_context::top_k);
        EXPECT_NE(chosen, execution_context::top_k_with_filter);
    }
}

// Expected rows run from start up to, but not including, stop: 10 to 30 is 20 rows.
struct window_case {
    std::vector<std::int64_t> lengths;
    std::int64_t offset;
    std::int64_t limit;
    // -1 for the all-rows kind.
    std::int64_t start;
    std::int64_t stop;
};

// The window is cut to the shortest source, and a window that covers every row is reported as all
// rows instead of a list.
TEST(strategy_no_compute, takes_the_row_window_over_the_shortest_source)
{
    constexpr std::int64_t none = query_core::no_limit;
    // Over 100 rows, offset 90 and limit 20 end at 100, not 110. Over 100 and 40 rows, limit 50
    // covers the 40 and counts as all rows, while offset 35 with limit 30 gives 35 to 40. An
    // offset past the end gives an empty list at the end, 100 to 100. A negative offset counts as
    // 0 and a negative limit as no rows. With no source there is no length to cut to, so limit 5
    // stays 0 to 5.
    const std::vector<window_case> cases = {
        {{100}, 0, none, -1, 0},   {{100}, 0, 100, -1, 0},      {{100}, 0, 150, -1, 0},       {{100}, 0, 20, 0, 20},
        {{100}, 10, 20, 10, 30},   {{100}, 90, 20, 90, 100},    {{100}, 150, none, 100, 100}, {{100, 40}, 0, 50, -1, 0},
        {{100, 40}, 0, 30, 0, 30}, {{100, 40}, 35, 30, 35, 40}, {{}, 0, none, -1, 0},         {{}, 0, 5, 0, 5},
        {{0}, 0, none, -1, 0},     {{100}, -5, 10, 0, 10},      {{100}, 0, 0, 0, 0},          {{100}, 0, -3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "sources " << c.lengths.size() << " offset " << c.offset << " limit " << c.limit);
        std::vector<std::pair<std::string, std::shared_ptr<heimdall::dataset_view>>> sources;
        for (std::size_t k = 0; k < c.lengths.size(); ++k) {
            sources.emplace_back(std::string(1, static_cast<char>('a' + k)), numbered_source(c.lengths[k]));
        }
        // Filled by hand rather than compiled, so that values such as offset -5 or limit -3 reach
        // the function directly.
        query_core::statement s;
        s.offset = c.offset;
        s.limit = c.limit;
        const auto results = sqx::impl::no_compute_results(s, run_context(), table_of(sources));
        ASSERT_EQ(results.size(), 1u);
        if (c.start < 0) {
            EXPECT_EQ(results[0].index(), sqx::query_result_kind::all_rows);
            continue;
        }
        // Must stop the test on a mismatch, as std::get below would throw for another kind.
        ASSERT_EQ(results[0].index(), sqx::query_result_kind::row_selection);
        const auto& rows = std::get<icm::index_mapping_t<long>>(results[0]);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.stop - c.start));
        // An empty window has no first or last row to read; its size has been checked already.
        if (!rows.empty()) {
            EXPECT_EQ(rows[0], c.start);
            EXPECT_EQ(rows[rows.size() - 1], c.stop - 1);
        }
    }
}

// A source without columns has length 0 and, being the shortest, decides for the 5 rows of b as
// well.
TEST(strategy_no_compute, a_source_without_columns_counts_no_rows)
{
    const sqx::table t = table_of({{"a", dataset({})}, {"b", numbered_source(5)}});
    query_core::statement s;
    const auto results = sqx::impl::no_compute_results(s, run_context(), t);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].index(), sqx::query_result_kind::all_rows);
    s.limit = 2;
    // No rows to cut: the window is every row of the empty sources.
    EXPECT_EQ(sqx::impl::no_compute_results(s, run_context(), t)[0].index(), sqx::query_result_kind::all_rows);
    // An offset makes no difference either: over zero rows the answer stays all rows, unlike an
    // offset past the end of a source that has some.
    s.offset = 1;
    const auto offset = sqx::impl::no_compute_results(s, run_context(), t);
    EXPECT_EQ(offset[0].index(), sqx::query_result_kind::all_rows);
}

// The number of tables follows the parameter sets even though the query uses no parameter: an
// array of length 0 gives no table, a default array counts as one set, and length 3 gives three
// equal windows.
TEST(strategy_no_compute, yields_one_window_per_parameter_set_through_the_output_stage)
{
    const sqx::table t = table_of({{"a", numbered_source(10)}});
    const auto s = compile("SELECT * FROM t LIMIT 3 OFFSET 2", t);
    flow_double flow;
    for (const std::size_t sets : {0u, 1u, 3u}) {
        SCOPED_TRACE(sets);
        std::vector<std::int64_t> values(sets, 7);
        // The default array covers the case of one set; the other counts use a vector with an
        // entry per set.
        const nd::array parameters = sets == 1 ? nd::array() : nd::impl::make_vector_array(std::move(values));
        const auto tables =
            test_support::await(sqx::impl::select_execution_context(s, run_context(parameters), t, flow.flow()));
        ASSERT_EQ(tables.size(), sets);
        for (const auto& out : tables) {
            EXPECT_EQ(rows_of(out), (std::vector<std::int64_t>{2, 3, 4}));
        }
    }
}

// Parameter sets are counted along the array's first dimension, which a scalar does not have. The
// type of the error is left open.
TEST(strategy_no_compute, a_scalar_parameter_array_is_refused)
{
    const sqx::table t = table_of({{"a", numbered_source(3)}});
    flow_double flow;
    EXPECT_ANY_THROW(
        sqx::impl::select_execution_context(compile("SELECT * FROM t", t), run_context(nd::array(5)), t, flow.flow()));
}

// The first matching row is 3; OFFSET 1 skips it and LIMIT 3 takes 4, 5 and 6. One filter pass
// must be enough for the single parameter set.
TEST(strategy_selection, only_predicate_cuts_each_parameter_sets_rows_to_the_window)
{
    const sqx::table t = table_of({{"a", numbered_source(10)}});
    const auto s = compile("SELECT * FROM t WHERE a > 25 LIMIT 3 OFFSET 1", t);
    flow_double flow;
    const auto tables = test_support::await(sqx::impl::select_execution_context(s, run_context(), t, flow.flow()));
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(rows_of(tables[0]), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(*flow.filter_passes, 1);
}

// Builds the cache an ordering pass would return: record i holds key i of the list and row i, and
// the sort then brings the positions into ascending key order. Keys 3, 1, 2, 0 come out as rows 3,
// 1, 2, 0, since the smallest key is at row 3.
sqx::impl::order_cache order_cache_of(std::vector<std::int32_t> keys)
{
    sqx::impl::order_cache cache;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        sqx::order_t<long> record;
        record.value = keys[i];
        record.row = static_cast<long>(i);
        cache.records.push_back(std::move(record));
        cache.positions.push_back(static_cast<std::int64_t>(i));
    }
    sqx::impl::sort_order_by_key(cache);
    return cache;
}

// The pass gets the ordering and its direction, but neither the selection nor a filter, and each
// cache it returns becomes a table of its own.
TEST(strategy_selection, only_order_by_hands_the_pass_the_ordering_alone)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    const auto s = compile("SELECT a FROM t WHERE a > 0 ORDER BY b DESC", t);
    flow_double flow;
    flow.order_caches = {order_cache_of({3, 1, 2, 0}), order_cache_of({0, 1, 2, 3})};
    auto statement = s;
    // With the WHERE left in, the planner would filter first; clearing it in a copy leads to the
    // order-only context while the selection of a remains to be dropped.
    statement.filter = {};
    const auto tables =
        test_support::await(sqx::impl::select_execution_context(statement, run_context(), t, flow.flow()));
    ASSERT_EQ(flow.passes->size(), 1u);
    const auto& pass = flow.passes->front();
    EXPECT_TRUE(pass.order_descending);
    EXPECT_EQ(query_core::order_expression(pass.order).get<query_core::column_expr>().name, "b");
    EXPECT_TRUE(pass.selection.empty());
    EXPECT_FALSE(query_core::is_set(pass.filter));
    ASSERT_EQ(tables.size(), 2u);
    // Rows come in ascending key order although the statement says DESC: the output stage of the
    // double shows the cache as it is, and the direction is checked on the pass above.
    EXPECT_EQ(rows_of(tables[0]), (std::vector<std::int64_t>{3, 1, 2, 0}));
    EXPECT_EQ(rows_of(tables[1]), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// The pass gets both group keys in their written order, b before a, and no ordering or selection.
TEST(strategy_selection, only_group_by_hands_the_pass_the_grouping_alone)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    const auto s = compile("SELECT * FROM t GROUP BY b, a", t);
    flow_double flow;
    flow.computed_caches.resize(1);
    // The last value, 2, is the row of this record, and the output must show exactly that row.
    flow.computed_caches[0].records.push_back({{}, std::int32_t{0}, 0.0, 2});
    const auto tables = test_support::await(sqx::impl::select_execution_context(s, run_context(), t, flow.flow()));
    ASSERT_EQ(flow.passes->size(), 1u);
    const auto& pass = flow.passes->front();
    ASSERT_EQ(pass.group_by.size(), 2u);
    EXPECT_EQ(query_core::order_expression(pass.group_by[0]).get<query_core::column_expr>().name, "b");
    EXPECT_EQ(query_core::order_expression(pass.group_by[1]).get<query_core::column_expr>().name, "a");
    EXPECT_FALSE(query_core::has_order(pass.order));
    EXPECT_TRUE(pass.selection.empty());
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(rows_of(tables[0]), (std::vector<std::int64_t>{2}));
}

// The error of a pass must travel through the output promise unchanged, whichever of the two pass
// functions a context calls, so both are made to fail.
TEST(strategy_selection, a_failing_pass_fails_the_output_with_its_error)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    flow_double doubles;
    auto flow = doubles.flow();
    flow.compute_all_rows = [](const query_core::statement&, const sqx::parsing_context&, const sqx::table&) {
        return async::make_error_promise<icm::vector<sqx::impl::computed_cache>>(
            std::make_exception_ptr(std::runtime_error("pass failed")));
    };
    flow.compute_order_results = [](const query_core::statement&, const sqx::parsing_context&, const sqx::table&) {
        return async::make_error_promise<icm::vector<sqx::impl::order_cache>>(
            std::make_exception_ptr(std::runtime_error("pass failed")));
    };
    for (const std::string q :
         {"SELECT * FROM t SAMPLE BY a", "SELECT * FROM t ORDER BY a", "SELECT * FROM t GROUP BY b"}) {
        SCOPED_TRACE(q);
        // Outside the check on purpose of timing: the call itself must return, and the error comes
        // with the await.
        auto out = sqx::impl::select_execution_context(compile(q, t), run_context(), t, flow);
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { test_support::await(std::move(out)); }),
                  "pass failed");
    }
}

// The double has no computed cache here, so the pass reports zero parameter sets; that is an empty
// result and not an error.
TEST(strategy_selection, the_full_pass_with_no_parameter_set_gives_no_table)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    flow_double flow;
    const auto tables = test_support::await(
        sqx::impl::select_execution_context(compile("SELECT * FROM t SAMPLE BY a", t), run_context(), t, flow.flow()));
    EXPECT_TRUE(tables.empty());
}

// An empty flow is refused by the call itself, without an await, and the text names the operation
// that is not set. Even a query without any pass needs the output stage.
TEST(strategy_selection, an_unwired_data_flow_is_refused_by_name)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    EXPECT_EQ(test_support::thrown_text<sqx::exception>([&] {
                  sqx::impl::select_execution_context(compile("SELECT * FROM t", t), run_context(), t,
                                                      sqx::impl::data_flow{});
              }),
              "Query data flow operation 'construct_output_tables' is not available.");
}

} // namespace
