/*
 * Checks the contexts that answer ORDER BY with LIMIT through an index, with and without a WHERE.
 * The plain path fetches the referenced values, asks the index for offset plus limit rows and
 * turns its answer into ascending order caches; the output stage applies direction, offset and
 * limit afterwards. With a filter, each result is handled on its own: short ones go to an ordering
 * pass, others to an index search restricted to their rows. The index double records its searches,
 * so the tests can tell which path ran. The last tests cancel a run between stages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/exception.hpp"
#include "async/queue.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/result_tables.hpp"
#include "sqx/strategies/strategy_index_top_k.hpp"
#include "sqx/strategies/strategy_selection.hpp"
#include "sqx/strategies/strategy_top_k_filter.hpp"
#include "strategy_fixture.hpp"
#include "support/await_promise.hpp"
#include "top_k_index_double.hpp"

namespace {

using namespace strategy_test;
using test_support::await;

// The statement with its ORDER BY replaced by a call of `function` on the
// column year; the compiler does not know the similarity functions, the
// planner reads only the expression.
query_core::statement ordered_by_call(query_core::statement s, const std::string& function)
{
    // Has the shape of a similarity call as the planner sees it: a function on a column and a
    // text.
    query_core::expr_vector arguments;
    arguments.push_back(query_core::column_expr{"year", ""});
    arguments.push_back(std::string("q"));
    const query_core::expr call = query_core::function_expr{
        function, std::make_shared<const query_core::function_argument_list>(std::move(arguments))};
    using float_key = query_core::generic_functor<float>;
    // Replaces the order expression alone. The direction compiled into the statement stays, so the
    // DESC cases below still expect the highest row first. The functor returns a constant, because
    // these orderings are answered by the index.
    s.order = float_key(float_key::row_functor([](const morvenic_core::sample&) { return 0.0f; }, call,
                                               nd::type(nd::dtype::float32, icm::shape{}),
                                               morvenic_core::htype::generic, false));
    return s;
}

// Row r scores r, so an ascending index ranks rows 0, 1, 2, ...
std::shared_ptr<top_k_index_double> scored_index(std::int64_t rows)
{
    std::vector<float> scores;
    for (std::int64_t r = 0; r < rows; ++r) {
        scores.push_back(static_cast<float>(r));
    }
    return std::make_shared<top_k_index_double>(std::move(scores));
}

// The strategies' data flow with the index, no DATA values to fetch and
// the real output stage, which applies DESC, OFFSET and LIMIT.
struct top_k_setup {
    // Shared by the flow, the table's source and the test, so a search made during a run can be
    // read here afterwards.
    std::shared_ptr<top_k_index_double> index;
    flow_double doubles;
    sqx::table table;

    // The index is created first, since both the flow double and the source are given the same
    // one.
    explicit top_k_setup(std::int64_t rows = 20) : index(scored_index(rows))
    {
        doubles.top_k_index = index;
        table = table_of({{"", numbered_source(rows, index)}});
    }
    // Starts from the flow of the double and replaces two operations. Settings on doubles, such as
    // its caches, are made before this is called.
    sqx::impl::data_flow flow() const
    {
        auto f = doubles.flow();
        // Completes at once with no values, so the index search can follow in the same call unless
        // the run is cancelled.
        f.fetch_data_references = [](const std::vector<query_core::data_reference>&, const sqx::table&) {
            return async::make_fulfilled_promise(query_core::bound_values{});
        };
        f.construct_output_tables = [](const query_core::statement& s, const sqx::table& t,
                                       icm::vector<sqx::query_result> results) {
            icm::vector<sqx::query_result> moved;
            for (auto& r : results) {
                moved.push_back(std::move(r));
            }
            return sqx::impl::construct_output_tables(s, t, std::move(moved))
                .then(
                    [](icm::vector<sqx::table> tables) {
                        return icm::vector<sqx::table>(std::make_move_iterator(tables.begin()),
                                                       std::make_move_iterator(tables.end()));
                    },
                    async::targets::here());
        };
        return f;
    }
    // Compiles and runs a query to its end and returns the shown rows, one list per parameter set.
    std::vector<std::vector<std::int64_t>> run(const std::string& query, const nd::array& parameters = nd::array())
    {
        const auto s = compile(query, table, parameters);
        auto ctx = run_context(parameters);
        std::vector<std::vector<std::int64_t>> rows;
        for (const auto& t : await(sqx::impl::select_execution_context(s, ctx, table, flow()))) {
            rows.push_back(rows_of(t));
        }
        return rows;
    }
};

// The index has to return the rows that OFFSET skips as well, so k is the sum of both, while the
// output shows LIMIT rows.
TEST(strategy_index_top_k, asks_the_index_for_offset_plus_limit_and_shows_limit_rows)
{
    struct window_case {
        const char* query;
        std::int32_t k;
        std::vector<std::int64_t> rows;
    };
    // With DESC, LIMIT 2 and OFFSET 17 over 20 rows, k is 19: ranks 19 down to 3 are skipped and
    // rows 2 and 1 remain. The limit 4294967297 is 2^32 + 1 and would shrink to 1 if cut to 32
    // bits; held at the maximum instead, it shows the whole 20 rows.
    const std::vector<window_case> cases = {
        {"SELECT * FROM t ORDER BY year LIMIT 5", 5, {0, 1, 2, 3, 4}},
        {"SELECT * FROM t ORDER BY year DESC LIMIT 5", 5, {19, 18, 17, 16, 15}},
        {"SELECT * FROM t ORDER BY year LIMIT 5 OFFSET 3", 8, {3, 4, 5, 6, 7}},
        {"SELECT * FROM t ORDER BY year DESC LIMIT 2 OFFSET 17", 19, {2, 1}},
        // A LIMIT beyond the index's 32-bit count saturates, never wraps.
        {"SELECT * FROM t ORDER BY year LIMIT 4294967297",
         std::numeric_limits<std::int32_t>::max(),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // A fresh setup per case keeps the record of searches at the one made by this query.
        top_k_setup setup;
        scoped_sink log;
        EXPECT_EQ(setup.run(c.query), (std::vector<std::vector<std::int64_t>>{c.rows}));
        ASSERT_EQ(setup.index->searches().size(), 1u);
        EXPECT_EQ(setup.index->searches()[0].k, c.k);
        // Without a WHERE the search covers the whole index.
        EXPECT_FALSE(setup.index->searches()[0].restricted);
        EXPECT_EQ(setup.index->searches()[0].accuracy_factor, 10);
        ASSERT_FALSE(log.sink->lines().empty());
        EXPECT_EQ(log.sink->lines().front(), "Execution context - top_k");
    }
}

TEST(strategy_index_top_k, small_and_large_answers_keep_the_index_order_wherever_they_arrive)
{
    // A few answer rows are sorted where the answer arrives, many on a
    // worker; the index answers at once or from a pool thread.
    if (!async::general_bg_queue()) {
        // The queue is shared by the whole process, so it is set just when no other test has done
        // so.
        async::set_general_bg_queue(async::bg_queue(4));
    }
    struct answer_case {
        std::int64_t rows;
        bool answer_on_pool;
    };
    // Both sizes are combined with both ways of answering, as the order must not depend on where
    // the sort runs or on the thread that delivers the answer.
    for (const auto& c :
         {answer_case{20, false}, answer_case{20, true}, answer_case{6000, false}, answer_case{6000, true}}) {
        SCOPED_TRACE(std::to_string(c.rows) + (c.answer_on_pool ? " rows from a pool thread" : " rows at once"));
        top_k_setup setup(c.rows);
        setup.index->answer_on_pool = c.answer_on_pool;
        scoped_sink log;
        // Five rows fewer than the source, so the window leaves rows out at both ends and a wrong
        // direction or offset would show.
        const auto limit = c.rows - 5;
        std::vector<std::int64_t> expected;
        // With 20 rows the limit is 15: DESC starts at 19, OFFSET 3 moves the start to 16, and 15
        // rows end at 2. With 6000 rows it runs from 5996 down to 2.
        for (std::int64_t r = c.rows - 1 - 3; r >= 2; --r) {
            expected.push_back(r);
        }
        EXPECT_EQ(setup.run("SELECT * FROM t ORDER BY year DESC LIMIT " + std::to_string(limit) + " OFFSET 3"),
                  (std::vector<std::vector<std::int64_t>>{expected}));
    }
}

// Counterpart of the planner test: here the run is carried out and the index must have seen no
// search.
TEST(strategy_index_top_k, offset_without_limit_or_grouping_never_reaches_the_index)
{
    for (const char* query :
         {"SELECT * FROM t ORDER BY year OFFSET 3", "SELECT * FROM t GROUP BY b ORDER BY year LIMIT 3",
          "SELECT * FROM t ORDER BY year LIMIT 3 SAMPLE BY a",
          "SELECT * FROM t UNGROUP BY SPLIT ORDER BY year LIMIT 3"}) {
        SCOPED_TRACE(query);
        top_k_setup setup;
        // Either kind of pass may run, depending on the query, so each gets one empty result to
        // return.
        setup.doubles.computed_caches.resize(1);
        setup.doubles.order_caches.resize(1);
        scoped_sink log;
        const auto s = compile(query, setup.table);
        (void)await(sqx::impl::select_execution_context(s, run_context(), setup.table, setup.doubles.flow()));
        EXPECT_TRUE(setup.index->searches().empty());
        for (const auto& line : log.sink->lines()) {
            // Searches for the name inside the line, which rules out top_k_with_filter as well.
            EXPECT_EQ(line.find("top_k"), std::string::npos) << line;
        }
    }
}

// Reads the strategy's own results before the output stage, so they are order caches and not
// tables.
TEST(strategy_index_top_k, one_result_per_parameter_row_in_order)
{
    top_k_setup setup;
    auto parameters = nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3});
    const auto s = compile("SELECT * FROM t ORDER BY year LIMIT 2", setup.table);
    auto ctx = run_context(parameters);
    const auto results = await(sqx::impl::run_index_top_k(s, ctx, setup.table, setup.flow()));
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        const auto& cache = std::get<sqx::impl::order_cache>(r);
        ASSERT_EQ(cache.records.size(), 2u);
        // positions lists indexes into records in ascending key order, so the first one leads to
        // the best record, row 0 with score 0.
        EXPECT_EQ(std::get<float>(cache.records[static_cast<std::size_t>(cache.positions[0])].value), 0.0f);
    }
    // The parameter rows travel together: the first search carries three, rather than one for each
    // set.
    EXPECT_EQ(setup.index->searches()[0].parameter_rows, 3u);
}

// An error in the search must come out of the awaited result with its own text.
TEST(strategy_index_top_k, a_failing_search_fails_the_result)
{
    top_k_setup setup;
    setup.index->fail = true;
    const auto s = compile("SELECT * FROM t ORDER BY year LIMIT 2", setup.table);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [&] { (void)await(sqx::impl::run_index_top_k(s, run_context(), setup.table, setup.flow())); }),
              "index search failed");
}

// The keys 0.5, 0.25, 0.5 and 0.125 belong to rows 40 to 43. Ascending order gives 43, 41 and then
// 40 before 42, because equal scores keep the order in which the index returned them.
TEST(strategy_index_top_k, scores_become_ascending_float_keys_with_ties_in_answer_order)
{
    icm::vector<query_core::query_result> answers;
    answers.push_back({nd::impl::make_vector_array(icm::vector<float>{0.5f, 0.25f, 0.5f, 0.125f}),
                       icm::index_mapping_t<long>::list(icm::vector<long>{40, 41, 42, 43})});
    // An answer without rows still gives a cache, an empty one, so results stay aligned with their
    // parameter sets.
    answers.push_back({nd::impl::make_vector_array(icm::vector<float>{}), icm::index_mapping_t<long>()});
    const auto caches = sqx::impl::top_k_results_to_order_caches(std::move(answers));
    ASSERT_EQ(caches.size(), 2u);
    std::vector<long> rows;
    for (const auto p : caches[0].positions) {
        rows.push_back(caches[0].records[static_cast<std::size_t>(p)].row);
    }
    EXPECT_EQ(rows, (std::vector<long>{43, 41, 40, 42}));
    EXPECT_TRUE(caches[1].records.empty());
    EXPECT_TRUE(caches[1].positions.empty());
}

// ---- top-k with a filter ----

icm::vector<sqx::query_result> selections(std::vector<std::vector<long>> per_row)
{
    // Makes the filter output by hand, one row list per parameter set, so a test can choose the
    // rows each set starts from without running a WHERE.
    icm::vector<sqx::query_result> out;
    for (auto& rows : per_row) {
        out.emplace_back(icm::index_mapping_t<long>::list(icm::vector<long>(rows.begin(), rows.end())));
    }
    return out;
}

// A short filter result is cheaper to order than to search, so its length decides the path;
// similarity orderings go to the index whatever the length.
TEST(strategy_top_k_with_filter, few_rows_are_ordered_directly_and_more_through_the_restricted_index)
{
    // similarity is empty for the plain column ordering and otherwise names the call that replaces
    // it. passing is the number of rows the WHERE keeps, and index_path the expected route.
    struct path_case {
        const char* query;
        const char* similarity;
        std::int64_t passing;
        bool index_path;
        std::vector<std::int64_t> rows;
    };
    // WHERE r < n keeps rows 0 .. n - 1; the index scores row r with r.
    const std::vector<path_case> cases = {
        {"SELECT * FROM t WHERE r < 9 ORDER BY year DESC LIMIT 3", "", 9, false, {8, 7, 6}},
        {"SELECT * FROM t WHERE r < 10 ORDER BY year DESC LIMIT 3", "", 10, true, {9, 8, 7}},
        {"SELECT * FROM t WHERE r < 0 ORDER BY year DESC LIMIT 3", "", 0, false, {}},
        {"SELECT * FROM t WHERE r < 3 ORDER BY year DESC LIMIT 2", "BM25_SIMILARITY", 3, true, {2, 1}},
        {"SELECT * FROM t WHERE r < 3 ORDER BY year DESC LIMIT 2", "MMR_SIMILARITY", 3, true, {2, 1}},
        {"SELECT * FROM t WHERE r < 0 ORDER BY year DESC LIMIT 2", "BM25_SIMILARITY", 0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.similarity);
        top_k_setup setup;
        // The direct path orders by the cache the ordering pass gives: keys
        // rising with the position among the selected rows.
        std::vector<float> keys;
        std::vector<std::int64_t> order;
        for (long p = 0; p < c.passing; ++p) {
            keys.push_back(static_cast<float>(p));
            order.push_back(p);
        }
        // Read on the direct path alone. With 9 rows the keys are 0 to 8, so DESC with LIMIT 3
        // shows 8, 7, 6, the same rows an index search would rank first.
        setup.doubles.order_caches = {order_cache_of(keys, order)};
        scoped_sink log;
        auto s = compile(c.query, setup.table);
        if (*c.similarity != '\0') {
            s = ordered_by_call(std::move(s), c.similarity);
        }
        std::vector<std::vector<std::int64_t>> rows;
        for (const auto& t : await(sqx::impl::select_execution_context(s, run_context(), setup.table, setup.flow()))) {
            rows.push_back(rows_of(t));
        }
        EXPECT_EQ(rows, (std::vector<std::vector<std::int64_t>>{c.rows}));
        const auto searches = setup.index->searches();
        // The index route with zero passing rows is expected to finish without a search, hence the
        // second condition.
        if (c.index_path && c.passing > 0) {
            ASSERT_EQ(searches.size(), 1u);
            // The search must be limited to the rows that passed; otherwise the index would rank
            // rows such as 19, which the WHERE removed.
            EXPECT_TRUE(searches[0].restricted);
            EXPECT_EQ(static_cast<std::int64_t>(searches[0].allowed.size()), c.passing);
        } else {
            EXPECT_TRUE(searches.empty());
        }
        ASSERT_FALSE(log.sink->lines().empty());
        // The first line names the context, whichever path is taken for the rows.
        EXPECT_EQ(log.sink->lines().front(), "Execution context - top_k_with_filter");
    }
}

// The match is on the exact, case-sensitive function name, and an ordering by a bare column is no
// similarity ordering.
TEST(strategy_top_k_with_filter, similarity_orderings_are_bm25_and_mmr_on_a_column)
{
    const sqx::table t = table_of({{"", numbered_source(4)}});
    const auto plain = compile("SELECT * FROM t ORDER BY year LIMIT 2", t);
    struct flag_case {
        const char* function;
        bool flag;
    };
    for (const auto& c : std::vector<flag_case>{{"BM25_SIMILARITY", true},
                                                {"MMR_SIMILARITY", true},
                                                {"L2_NORM", false},
                                                {"COSINE_SIMILARITY", false},
                                                {"bm25_similarity", false}}) {
        SCOPED_TRACE(c.function);
        // The statement is passed by value, so plain keeps its own ordering for the last check.
        EXPECT_EQ(sqx::impl::similarity_order_flag(ordered_by_call(plain, c.function)), c.flag);
    }
    EXPECT_FALSE(sqx::impl::similarity_order_flag(plain));
}

// Results and parameter rows belong together by position, and a mixture of long and short results
// must come back in that order.
TEST(strategy_top_k_with_filter, each_filter_result_is_reduced_with_its_own_parameter_row)
{
    top_k_setup setup;
    // The direct path of the third result gets this empty cache, which makes it recognizable at
    // the end.
    setup.doubles.order_caches.resize(1);
    const auto s = compile("SELECT * FROM t WHERE r < 12 ORDER BY year DESC LIMIT 2 OFFSET 1", setup.table);
    auto parameters = nd::impl::make_vector_array(icm::vector<std::int64_t>{7, 8, 9});
    auto ctx = run_context(parameters);
    const auto results = await(sqx::impl::top_k_over_filter_results(
        selections({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {14, 15, 16, 17, 18, 19, 13, 12, 11, 10, 9}, {5, 6}}), s, ctx,
        setup.table, false, setup.flow()));
    ASSERT_EQ(results.size(), 3u);
    const auto searches = setup.index->searches();
    ASSERT_EQ(searches.size(), 2u);
    for (const auto& search : searches) {
        // One parameter row per search: a search that got all three would answer for sets whose
        // rows it was not restricted to.
        EXPECT_EQ(search.parameter_rows, 1u);
        // OFFSET 1 + LIMIT 2.
        EXPECT_EQ(search.k, 3);
    }
    std::vector<long> best;
    for (const auto& r : results) {
        const auto& cache = std::get<sqx::impl::order_cache>(r);
        // The last position holds the greatest key, the first row under DESC: 11 in the first list
        // and 19 in the second. An empty cache is shown as -1.
        best.push_back(cache.positions.empty() ? -1
                                               : cache.records[static_cast<std::size_t>(cache.positions.back())].row);
    }
    // The third result had 2 rows: ordered directly from the (empty) pass.
    EXPECT_EQ(best, (std::vector<long>{11, 19, -1}));
}

// Order caches, computed caches and the all-rows kind do not list passing rows, so there is
// nothing to restrict a search to.
TEST(strategy_top_k_with_filter, filter_results_of_other_kinds_are_refused)
{
    top_k_setup setup;
    const auto s = compile("SELECT * FROM t WHERE r < 12 ORDER BY year LIMIT 2", setup.table);
    std::vector<icm::vector<sqx::query_result>> refused(3);
    refused[0].emplace_back(sqx::impl::order_cache{});
    refused[1].emplace_back(sqx::impl::computed_cache{});
    refused[2].emplace_back(sqx::all_rows{});
    for (auto& results : refused) {
        // Refused by the call itself: the result is dropped without an await, so an error left in
        // the promise would not be seen.
        EXPECT_EQ(test_support::thrown_text<sqx::exception>([&] {
                      (void)sqx::impl::top_k_over_filter_results(std::move(results), s, run_context(), setup.table,
                                                                 false, setup.flow());
                  }),
                  "Filter query result should be a bit vector, index mapping, or roaring bitmap");
    }
    // An empty list of filter results is valid and gives no results; the refusal is about kinds,
    // not about the count.
    EXPECT_TRUE(
        await(sqx::impl::top_k_over_filter_results({}, s, run_context(), setup.table, false, setup.flow())).empty());
}

// Both other forms of a row set must lead to the same restriction as an index mapping. They hold
// 12 and 11 rows, enough for the index path, and LIMIT 20 is larger than both.
TEST(strategy_top_k_with_filter, bit_vectors_and_roaring_sets_select_their_rows)
{
    top_k_setup setup;
    const auto s = compile("SELECT * FROM t WHERE r < 12 ORDER BY year LIMIT 20", setup.table);
    icm::vector<sqx::query_result> filters;
    icm::bit_vector bits(12);
    for (std::size_t k = 0; k < 12; ++k) {
        bits.set(k);
    }
    filters.emplace_back(std::move(bits));
    icm::roaring set;
    // Added out of order, with 1 and 0 last; the search is expected to receive the rows in
    // ascending order.
    for (std::uint64_t v : {3, 5, 7, 9, 11, 13, 15, 17, 19, 1, 0}) {
        set.add(v);
    }
    filters.emplace_back(std::move(set));
    const auto results = await(
        sqx::impl::top_k_over_filter_results(std::move(filters), s, run_context(), setup.table, false, setup.flow()));
    ASSERT_EQ(results.size(), 2u);
    const auto searches = setup.index->searches();
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].allowed, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(searches[1].allowed, (std::vector<std::uint64_t>{0, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
}

// WHERE r < 15 keeps enough rows for the index path, so the failure arises inside the handling of
// one result and must still fail the complete run.
TEST(strategy_top_k_with_filter, a_failing_index_path_fails_the_whole)
{
    top_k_setup setup;
    setup.index->fail = true;
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [&] { (void)setup.run("SELECT * FROM t WHERE r < 15 ORDER BY year LIMIT 2"); }),
              "index search failed");
}

// Many statements whose index answers from the pool and whose results join
// on whichever thread completes last.
TEST(strategy_top_k_with_filter, concurrent_runs_with_pool_answers_keep_their_own_results)
{
    // 64 rows leave room for the highest row used below, which is 43.
    top_k_setup setup(64);
    setup.index->answer_on_pool = true;
    const auto s = compile("SELECT * FROM t WHERE r < 40 ORDER BY year DESC LIMIT 3", setup.table);
    auto parameters = nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3, 4});
    // The runs are collected first and awaited afterwards, so that many are in flight at once on
    // the same index.
    std::vector<async::promise<icm::vector<sqx::query_result>>> runs;
    for (int i = 0; i < 64; ++i) {
        std::vector<std::vector<long>> rows(4);
        for (long k = 0; k < 4; ++k) {
            // Set k gets the 40 rows from k to 39 + k, so the best row differs from set to set:
            // 39, 40, 41 and 42. A result placed in the wrong slot would therefore be noticed.
            for (long r = k; r < 40 + k; ++r) {
                rows[static_cast<std::size_t>(k)].push_back(r);
            }
        }
        runs.push_back(sqx::impl::top_k_over_filter_results(selections(rows), s, run_context(parameters), setup.table,
                                                            false, setup.flow()));
    }
    for (auto& run : runs) {
        const auto results = await(std::move(run));
        ASSERT_EQ(results.size(), 4u);
        for (long k = 0; k < 4; ++k) {
            const auto& cache = std::get<sqx::impl::order_cache>(results[static_cast<std::size_t>(k)]);
            // LIMIT 3 without OFFSET, so three positions; the last of them has the highest score.
            ASSERT_EQ(cache.positions.size(), 3u);
            EXPECT_EQ(cache.records[static_cast<std::size_t>(cache.positions.back())].row, 39 + k);
        }
    }
}

} // namespace

namespace {

// A search that returns no cache at all differs from one that returns an empty cache: the first
// throws, the second is a normal result.
TEST(strategy_top_k_with_filter, an_index_search_without_caches_is_an_error_not_a_read_past_the_end)
{
    EXPECT_EQ(strategy_test::order_cache_of({}, {}).records.size(), 0u);
    EXPECT_THROW((void)sqx::impl::first_order_result({}), sqx::exception);
    icm::vector<sqx::impl::order_cache> caches;
    caches.push_back(strategy_test::order_cache_of({2.0f, 1.0f}, {1, 0}));
    caches.push_back(strategy_test::order_cache_of({9.0f}, {0}));
    // Of several caches the first is taken. Their sizes, 2 and 1, show which one it was.
    const auto first = sqx::impl::first_order_result(std::move(caches));
    EXPECT_EQ(std::get<sqx::impl::order_cache>(first).records.size(), 2u);
}

// A cancel of the run that lands while one stage computes keeps the next
// from starting, though that stage's completion can start it inline before
// the cancel reaches its promise: the filter's completion starts the top-k of
// each result (the fetch of an index path's values), fetched values start
// the index search, a direct path's context starts the ordering of its rows.
TEST(strategy_top_k_cancel, a_run_cancelled_while_a_stage_computes_starts_no_later_stage)
{
    // The flag is raised inside the named stage, before that stage's result is handed on.
    enum class cancel_at { never, during_the_filter, during_the_fetch };
    // The numbers count the stages that were started: ordering passes, value fetches and index
    // searches.
    struct row {
        const char* name;
        const char* query;
        cancel_at at;
        std::size_t orderings;
        int fetches;
        std::size_t searches;
    };
    // WHERE r < 9 keeps few enough rows to order them directly, r < 10 goes
    // through the index.
    const char* direct = "SELECT * FROM t WHERE r < 9 ORDER BY year DESC LIMIT 3";
    const char* restricted = "SELECT * FROM t WHERE r < 10 ORDER BY year DESC LIMIT 3";
    const char* unfiltered = "SELECT * FROM t ORDER BY year LIMIT 5";
    // A direct run needs one ordering and no fetch; an index run needs one fetch and then one
    // search. A cancel during the filter leaves every count at 0, while one during the fetch
    // leaves that fetch counted and the search at 0.
    const std::vector<row> cases = {
        {"uncancelled, ordered directly", direct, cancel_at::never, 1, 0, 0},
        {"uncancelled, through the restricted index", restricted, cancel_at::never, 0, 1, 1},
        {"uncancelled, through the whole index", unfiltered, cancel_at::never, 0, 1, 1},
        {"while the filter computes, before a direct ordering", direct, cancel_at::during_the_filter, 0, 0, 0},
        {"while the filter computes, before the restricted index", restricted, cancel_at::during_the_filter, 0, 0, 0},
        {"while the restricted index's values are fetched", restricted, cancel_at::during_the_fetch, 0, 1, 0},
        {"while the whole index's values are fetched", unfiltered, cancel_at::during_the_fetch, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        top_k_setup setup;
        std::vector<float> keys;
        std::vector<std::int64_t> order;
        // Nine keys, matching the nine rows that r < 9 lets through to the direct ordering.
        for (long p = 0; p < 9; ++p) {
            keys.push_back(static_cast<float>(p));
            order.push_back(p);
        }
        setup.doubles.order_caches = {order_cache_of(keys, order)};
        // The same flag is held by the flow's operations, which raise it, and by the run's
        // context, which the stages consult.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto f = setup.flow();
        strategy_test::cancel_while_filtering(f, cancelled, c.at == cancel_at::during_the_filter);
        auto fetches = std::make_shared<int>(0);
        f.fetch_data_references = [cancelled, fetches, at = c.at](const std::vector<query_core::data_reference>&,
                                                                  const sqx::table&) {
            // Counted before the flag is raised, as this fetch has already started when the cancel
            // arrives.
            ++*fetches;
            if (at == cancel_at::during_the_fetch) {
                // Set before the fulfilled promise is returned: its continuation can run at once,
                // and by then the cancel must be visible.
                cancelled->store(true);
            }
            return async::make_fulfilled_promise(query_core::bound_values{});
        };
        const auto s = compile(c.query, setup.table);
        auto ctx = run_context();
        ctx.run_cancelled = cancelled;
        auto run = sqx::impl::select_execution_context(s, ctx, setup.table, f);
        // Read before the await: the filter, the fetch and the index answer at once here, so the
        // stages that may start have started when the call returns.
        EXPECT_EQ(setup.doubles.passes->size(), c.orderings);
        EXPECT_EQ(*fetches, c.fetches);
        EXPECT_EQ(setup.index->searches().size(), c.searches);
        if (c.at == cancel_at::never) {
            ASSERT_EQ(await(std::move(run)).size(), 1u);
        } else {
            // A cancelled run ends with the cancel error and not with an empty or partial result.
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
        }
    }
}

// Each parameter set's rows are ordered as a stage of their own: a cancel
// while the first set's rows are ordered keeps the second's from starting.
TEST(strategy_top_k_cancel, a_run_cancelled_while_one_set_is_ordered_orders_no_other_set)
{
    // The uncancelled round shows that two passes are the normal number, which gives the single
    // pass of the other round its meaning.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "uncancelled");
        top_k_setup setup;
        setup.doubles.order_caches.resize(1);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto f = setup.flow();
        // Keeps a copy of the former function before replacing it and calls that copy, so the
        // wrapper does not call itself. The flag is raised before the first pass goes on, which is
        // why that pass is still recorded.
        f.compute_order_results = [inner = f.compute_order_results, cancelled, cancel](const query_core::statement& s,
                                                                                       const sqx::parsing_context& ctx,
                                                                                       const sqx::table& t) {
            cancelled->store(cancel);
            return inner(s, ctx, t);
        };
        const auto s = compile("SELECT * FROM t WHERE r < 12 ORDER BY year DESC LIMIT 2", setup.table);
        auto ctx = run_context(nd::impl::make_vector_array(icm::vector<std::int64_t>{7, 8}));
        ctx.run_cancelled = cancelled;
        // Two short lists, two rows each, so both sets take the direct path and would each need an
        // ordering.
        auto run = sqx::impl::top_k_over_filter_results(selections({{1, 2}, {5, 6}}), s, ctx, setup.table, false, f);
        // Checked before the await, when the second set has either been started or been skipped.
        EXPECT_EQ(setup.doubles.passes->size(), cancel ? 1u : 2u);
        if (cancel) {
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
        } else {
            EXPECT_EQ(await(std::move(run)).size(), 2u);
        }
    }
}

} // namespace
