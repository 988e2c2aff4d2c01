/*
 * Tests how WHERE clauses become row sets: combining them with NOT, OR and AND, cutting them to
 * OFFSET and LIMIT, and choosing between an index and a scan for each condition. Small builders
 * make the same rows as a bit vector, a roaring set or a row selection, and set_rows reads a bit
 * vector back as row numbers. The planning tests go from query text through compile and the
 * planner to an awaited promise holding one row set per parameter set. Since an index and a scan
 * may give equal rows, those tests also look at log lines, the scan counter in the flow double and
 * the search counter in the index double.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "heimdall_common/filtered_column.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/strategies/strategy_filter_results.hpp"
#include "sqx/strategies/strategy_predicates.hpp"
#include "strategy_fixture.hpp"

namespace {

using namespace strategy_test;
using mapping = icm::index_mapping_t<long>;

// Also checks the kind: std::get throws std::bad_variant_access when the result holds something
// other than a bit vector, which fails the calling test.
std::vector<std::size_t> set_rows(const sqx::query_result& r)
{
    std::vector<std::size_t> rows;
    for (const auto k : std::get<icm::bit_vector>(r).set_bits()) {
        rows.push_back(k);
    }
    return rows;
}

icm::roaring roaring_of(std::vector<std::uint64_t> values)
{
    icm::roaring set;
    for (const auto v : values) {
        set.add(v);
    }
    return set;
}

// Rows must be below n, since each one is set by its position in a vector of n bits.
icm::bit_vector bits_of(std::size_t n, std::vector<std::size_t> rows)
{
    icm::bit_vector bits(n);
    for (const auto r : rows) {
        bits.set(r);
    }
    return bits;
}

// An empty list becomes a default mapping instead of a list mapping, and the tests rely on it
// selecting no rows.
sqx::query_result selection(std::vector<long> rows)
{
    // The alternative is chosen by its enum value, so the order of query_result_kind has to match
    // the order of the variant's alternatives.
    return sqx::query_result(std::in_place_index<sqx::query_result_kind::row_selection>,
                             rows.empty() ? mapping() : mapping::list(mapping::list_type(rows.begin(), rows.end())));
}

sqx::query_result roaring(std::vector<std::uint64_t> values)
{
    return sqx::query_result(std::in_place_index<sqx::query_result_kind::roaring>, roaring_of(std::move(values)));
}

sqx::query_result bits(std::size_t n, std::vector<std::size_t> rows)
{
    return sqx::query_result(std::in_place_index<sqx::query_result_kind::bit_vector>, bits_of(n, std::move(rows)));
}

TEST(strategy_combination, complement_union_and_intersection_give_n_bits)
{
    {
        // The row count is passed separately because a selection of rows 0 and 2 does not tell
        // that rows 1 and 3 exist.
        const auto out = sqx::impl::complement_query_results({selection({0, 2})}, 4);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(set_rows(out[0]), (std::vector<std::size_t>{1, 3}));
    }
    {
        // The complement of nothing is all 3 rows. They fill only part of a word, so a plain
        // inversion without masking would push the count above 3.
        const auto out = sqx::impl::complement_query_results({selection({})}, 3);
        EXPECT_EQ(set_rows(out[0]), (std::vector<std::size_t>{0, 1, 2}));
        EXPECT_EQ(std::get<icm::bit_vector>(out[0]).count(), 3u);
    }
    {
        // A full last word keeps no bit past the length.
        const auto out = sqx::impl::complement_query_results({bits(128, {5})}, 128);
        EXPECT_EQ(std::get<icm::bit_vector>(out[0]).count(), 127u);
    }
    {
        // The operands differ in kind and share row 5, which must come out once. The result has
        // the 8 bits asked for, not just enough to hold row 7.
        const auto out = sqx::impl::unite_query_results({roaring({1, 5})}, {selection({5, 7})}, 8);
        EXPECT_EQ(set_rows(out[0]), (std::vector<std::size_t>{1, 5, 7}));
        EXPECT_EQ(std::get<icm::bit_vector>(out[0]).size(), 8u);
    }
    // 64 rows end exactly on a word boundary, while the other sizes end inside a word, so both
    // forms of the last word are covered.
    for (const std::size_t n : {1u, 64u, 150u, 300u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<std::size_t> even, thirds, both, either;
        for (std::size_t r = 0; r < n; ++r) {
            if (r % 2 == 0) {
                even.push_back(r);
            }
            if (r % 3 == 0) {
                thirds.push_back(r);
            }
            // The expected rows come from testing each row number, independently of the set
            // operations. For n = 1 only row 0 exists, and it belongs to all four lists.
            if (r % 2 == 0 && r % 3 == 0) {
                both.push_back(r);
            }
            if (r % 2 == 0 || r % 3 == 0) {
                either.push_back(r);
            }
        }
        const auto n64 = static_cast<std::int64_t>(n);
        EXPECT_EQ(set_rows(sqx::impl::intersect_query_results({bits(n, even)}, {bits(n, thirds)}, n64)[0]), both);
        // The inner braces pick the vector's iterator range constructor, which turns the size_t
        // rows into the 64-bit values a roaring set takes.
        EXPECT_EQ(set_rows(sqx::impl::unite_query_results({bits(n, even)}, {roaring({thirds.begin(), thirds.end()})},
                                                          n64)[0]),
                  either);
    }
}

TEST(strategy_combination, pairs_operands_per_parameter_set)
{
    // No parameter sets on either side is valid input and gives no row sets, not an error.
    EXPECT_TRUE(sqx::impl::intersect_query_results({}, {}, 5).empty());
    // One row set of a lookup without parameters serves every set.
    const auto out = sqx::impl::intersect_query_results({bits(6, {0, 1, 2}), bits(6, {3, 4, 5})}, {roaring({1, 4})}, 6);
    // The single right set {1, 4} is used twice: with {0, 1, 2} it leaves row 1, with {3, 4, 5} it
    // leaves row 4.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(set_rows(out[0]), (std::vector<std::size_t>{1}));
    EXPECT_EQ(set_rows(out[1]), (std::vector<std::size_t>{4}));
    // Sharing works from the left side too: {0} joined with the second right set {2} gives {0, 2}.
    const auto shared_left = sqx::impl::unite_query_results({roaring({0})}, {bits(3, {1}), bits(3, {2})}, 3);
    ASSERT_EQ(shared_left.size(), 2u);
    EXPECT_EQ(set_rows(shared_left[1]), (std::vector<std::size_t>{0, 2}));
    // Two sets against three cannot be paired, and neither side is a single set that could be
    // shared, so the call must throw.
    EXPECT_THROW(sqx::impl::unite_query_results({bits(3, {}), bits(3, {})}, {bits(3, {}), bits(3, {}), bits(3, {})}, 3),
                 sqx::exception);
}

TEST(strategy_combination, refuses_a_result_that_is_no_filter)
{
    const std::string text = "Filter query result should be a bit vector, index mapping, or roaring bitmap";
    EXPECT_EQ(test_support::thrown_text<sqx::exception>(
                  [&] { sqx::impl::complement_query_results({sqx::query_result(sqx::impl::order_cache{})}, 3); }),
              text);
    EXPECT_EQ(test_support::thrown_text<sqx::exception>(
                  [&] { sqx::impl::intersect_query_results({bits(3, {})}, {sqx::query_result(sqx::all_rows{})}, 3); }),
              text);
    // The window has to be a real one here: with offset 0 and no limit the result would be handed
    // on without its kind mattering.
    EXPECT_EQ(test_support::thrown_text<sqx::exception>(
                  [&] { sqx::impl::apply_predicate_window({sqx::query_result(sqx::all_rows{})}, 1, 2); }),
              text);
}

// One OFFSET and LIMIT pair with the rows it should leave of the set {1, 3, 5, 7}.
struct window_case {
    std::int64_t offset;
    std::int64_t limit;
    std::vector<long> rows;
};

TEST(strategy_predicate_window, cuts_each_set_to_offset_and_limit)
{
    constexpr std::int64_t none = query_core::no_limit;
    // Offset 1 with limit 2 skips row 1 and keeps 3 and 5. A negative offset counts as 0, so -4
    // with limit 1 keeps row 1. Offset 4 equals the number of rows and leaves nothing, as do a
    // larger offset, a limit of 0 and a negative limit.
    const std::vector<window_case> cases = {
        {1, 2, {3, 5}}, {0, 2, {1, 3}}, {-4, 1, {1}}, {3, none, {7}},
        {4, none, {}},  {9, 1, {}},     {0, 0, {}},   {1, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " limit " << c.limit);
        const auto from_bits = sqx::impl::apply_predicate_window({bits(9, {1, 3, 5, 7})}, c.offset, c.limit);
        const auto from_roaring = sqx::impl::apply_predicate_window({roaring({1, 3, 5, 7})}, c.offset, c.limit);
        const auto from_rows = sqx::impl::apply_predicate_window({selection({1, 3, 5, 7})}, c.offset, c.limit);
        // Whatever kind went in, a windowed set comes out as a row selection, even when it is
        // empty.
        for (const auto* out : {&from_bits, &from_roaring, &from_rows}) {
            ASSERT_EQ(out->size(), 1u);
            ASSERT_EQ((*out)[0].index(), sqx::query_result_kind::row_selection);
            const auto& m = std::get<mapping>((*out)[0]);
            EXPECT_EQ(std::vector<long>(m.begin(), m.end()), c.rows);
        }
    }
    // Two parameter sets each skip their own first rows.
    const auto two = sqx::impl::apply_predicate_window({bits(9, {0, 1, 2, 3}), roaring({4, 5, 6, 7})}, 1, 2);
    // With offset 1 and limit 2 the sets give {1, 2} and {5, 6}. If the first set used up the
    // offset, the second would wrongly start at row 4.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(std::vector<long>(std::get<mapping>(two[0]).begin(), std::get<mapping>(two[0]).end()),
              (std::vector<long>{1, 2}));
    EXPECT_EQ(std::vector<long>(std::get<mapping>(two[1]).begin(), std::get<mapping>(two[1]).end()),
              (std::vector<long>{5, 6}));
    // Without a window every kind is handed on as it is.
    const auto untouched = sqx::impl::apply_predicate_window({roaring({2})}, 0, none);
    EXPECT_EQ(untouched[0].index(), sqx::query_result_kind::roaring);
}

// A text column of n rows whose index (if any) is the given double.
std::shared_ptr<indexed_column> title_column(std::int64_t n, std::shared_ptr<query_core::index_holder> index)
{
    // Every cell holds the same word, so a scan for another text finds nothing and matching rows
    // can only come from the index.
    std::vector<std::string> values(static_cast<std::size_t>(n), "words");
    auto c = std::make_shared<indexed_column>("title", nd::impl::make_vector_array(std::move(values)),
                                              morvenic_core::type::make_text());
    c->index = std::move(index);
    return c;
}

// The answer is the row list given by the test and is not derived from the column's values. A test
// can therefore choose rows that a scan would not return.
std::shared_ptr<index_double> value_index(std::vector<std::uint64_t> rows)
{
    auto index = std::make_shared<index_double>();
    index->value = true;
    index->rows = icm::vector<std::uint64_t>(rows.begin(), rows.end());
    return index;
}

// Differs from value_index in the flag it sets: this double stands for an index over text.
std::shared_ptr<index_double> text_index(std::vector<std::uint64_t> rows)
{
    auto index = std::make_shared<index_double>();
    index->text = true;
    index->rows = icm::vector<std::uint64_t>(rows.begin(), rows.end());
    return index;
}

// The outer list has one entry per parameter set; the log shows which conditions were answered by
// an index.
struct planned {
    std::vector<std::vector<std::size_t>> rows;
    std::vector<std::string> log;
};

// Plans the condition alone, without the statement's window, and waits for the result. The default
// empty parameter array yields a single row set.
planned plan(const std::string& where, const sqx::table& t, const flow_double& flow,
             const nd::array& parameters = nd::array())
{
    const auto s = compile("SELECT * FROM t WHERE " + where, t);
    // The sink must be in place before planning starts, and its lines are read only after the
    // await, so messages written while the promise runs are caught too.
    scoped_sink log;
    auto promises = sqx::impl::plan_index_predicate(s, run_context(parameters), t, s.filter.expression(), flow.flow());
    EXPECT_EQ(promises.size(), 1u);
    planned out;
    for (auto& r : test_support::await(std::move(promises.front()))) {
        // Results may arrive in different kinds, so they are turned into bits before set_rows
        // reads them. The length is fixed at 10, and the tables used with this helper have at most
        // ten rows.
        out.rows.push_back(set_rows(sqx::query_result(sqx::impl::filter_result_to_bits(r, 10))));
    }
    out.log = log.sink->lines();
    return out;
}

// Expected once for each condition an index answers; an empty log therefore means the rows came
// from scanning.
const std::string index_line = "predicate with inverting index";

TEST(strategy_filter_results, a_row_set_becomes_its_rows_within_offset_and_count)
{
    // Hides the struct of the same name above; here start and count cut a single roaring set.
    struct window_case {
        const char* name;
        std::vector<std::uint64_t> values;
        std::int64_t start;
        std::int64_t count;
    };
    const std::int64_t all = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::uint64_t> range = {10, 11, 12, 13, 14, 15};
    // The values lie far apart on purpose: 70000 does not fit in 16 bits and the last one does not
    // fit in 32, so a narrowed row number would show.
    const std::vector<std::uint64_t> scattered = {0, 2, 3, 70000, (1ULL << 32) + 1};
    for (const auto& c : std::vector<window_case>{{"range, all", range, 0, all},
                                                  {"range, inner window", range, 2, 3},
                                                  {"range, count past the end", range, 4, 10},
                                                  {"range, start past the end", range, 6, all},
                                                  {"one row", {42}, 0, all},
                                                  {"scattered, all", scattered, 0, all},
                                                  {"scattered, window", scattered, 1, 3},
                                                  {"scattered, start past the end", scattered, 9, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<long> expected;
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            const auto at = static_cast<std::int64_t>(k);
            // Subtracting start avoids computing start + count, which would overflow for start 6
            // with the largest count. For start 2 and count 3, positions 2 to 4 remain, which are
            // rows 12, 13 and 14.
            if (at >= c.start && at - c.start < c.count) {
                expected.push_back(static_cast<long>(c.values[k]));
            }
        }
        const mapping rows = sqx::impl::filter_result_to_mapping(roaring(c.values), c.start, c.count);
        EXPECT_EQ(std::vector<long>(rows.begin(), rows.end()), expected);
    }
}

TEST(strategy_index_predicates, answers_leaves_from_indexes_and_scans_the_rest)
{
    // Rows 6 to 9 are the true answer to year > 2000, as row 6 holds 2001. Rows alone cannot show
    // which path ran, so the log and the pass counter decide.
    auto year_index = value_index({6, 7, 8, 9});
    auto titles = text_index({1, 7, 9});
    const sqx::table t = table_of(
        {{"a", dataset({int_column("r", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                        int_column("year", {1995, 1996, 1997, 1998, 1999, 2000, 2001, 2002, 2003, 2004}, year_index),
                        title_column(10, titles)})}});
    flow_double flow;
    {
        // The text index gives {1, 7, 9} and the year index {6, 7, 8, 9}; they share 7 and 9. Two
        // log lines and no filter pass prove that nothing was scanned.
        const auto p = plan("title = 'x' AND year > 2000", t, flow);
        EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{7, 9}}));
        EXPECT_EQ(p.log, (std::vector<std::string>{index_line, index_line}));
        EXPECT_EQ(*flow.filter_passes, 0);
    }
    {
        // The index still answers the inner comparison, and its rows 6 to 9 are complemented over
        // the ten rows of the table.
        const auto p = plan("NOT (year > 2000)", t, flow);
        EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4, 5}}));
        EXPECT_EQ(p.log, (std::vector<std::string>{index_line}));
    }
    {
        // Both operands read year: one scan of the whole node.
        const auto p = plan("year > 1996 AND year < 1999", t, flow);
        EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{2, 3}}));
        EXPECT_TRUE(p.log.empty());
        // The counter adds up over the blocks that share flow, so this value depends on the
        // earlier blocks having scanned nothing.
        EXPECT_EQ(*flow.filter_passes, 1);
    }
    {
        // An inequality is scanned although year has an index; only row 5, holding 2000, drops
        // out.
        const auto p = plan("year != 2000", t, flow);
        EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4, 6, 7, 8, 9}}));
        EXPECT_TRUE(p.log.empty());
    }
    {
        // Only the year side has an index. The scan supplies rows 0 and 1, the index rows 6 to 9,
        // and the two are united.
        const auto p = plan("r < 2 OR year > 2000", t, flow);
        EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{0, 1, 6, 7, 8, 9}}));
        EXPECT_EQ(p.log, (std::vector<std::string>{index_line}));
    }
}

TEST(strategy_index_predicates, a_qualified_column_uses_its_own_sources_index)
{
    const std::vector<std::int64_t> years = {1995, 1996, 1997, 1998, 1999, 2000, 2001, 2002, 2003, 2004};
    const std::vector<std::int64_t> rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Only a's column is indexed, and its index answers rows no scan of b
    // would find.
    auto a_index = value_index({0});
    const sqx::table t = table_of({{"a", dataset({int_column("r", rows), int_column("year", years, a_index)})},
                                   {"b", dataset({int_column("q", rows), int_column("year", years)})}});
    flow_double flow;
    // Both sources have a column named year, so a lookup by bare name could pick a's index and
    // return row 0 instead of 8 and 9.
    const auto scanned = plan("b.year > 2002", t, flow);
    EXPECT_EQ(scanned.rows, (std::vector<std::vector<std::size_t>>{{8, 9}}));
    EXPECT_TRUE(scanned.log.empty());
    EXPECT_EQ(*a_index->searches, 0);
    const auto indexed = plan("a.year > 2002", t, flow);
    // Row 0 holds 1995 and does not satisfy the condition. Getting it back shows that the index
    // answer is used as it stands, with no scan behind it.
    EXPECT_EQ(indexed.rows, (std::vector<std::vector<std::size_t>>{{0}}));
    EXPECT_EQ(*a_index->searches, 1);
}

TEST(strategy_index_predicates, a_filtered_column_never_lends_the_index_of_its_source)
{
    const std::vector<std::int64_t> years = {1995, 1996, 1997, 1998, 1999, 2000, 2001, 2002, 2003, 2004};
    auto index = value_index({9});
    auto year = int_column("year", years, index);
    // Rows 5 to 9 of the column: the index's row 9 is row 4 here.
    auto filtered = heimdall_common::make_filtered_column(year, mapping::slice(5, 10, 1));
    const sqx::table t = table_of({{"a", dataset({int_column("r", {0, 1, 2, 3, 4}), filtered})}});
    flow_double flow;
    const auto p = plan("year > 2002", t, flow);
    // The filtered column holds 2000 to 2004, so 2003 and 2004 are rows 3 and 4. Row 9 from the
    // index would lie outside this five-row table.
    EXPECT_EQ(p.rows, (std::vector<std::vector<std::size_t>>{{3, 4}}));
    EXPECT_EQ(*index->searches, 0);
}

TEST(strategy_index_predicates, an_index_leaf_yields_one_row_set_per_parameter_set)
{
    auto year_index = value_index({6, 7, 8, 9});
    const sqx::table t = table_of(
        {{"a",
          dataset({int_column("r", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                   int_column("year", {1995, 1996, 1997, 1998, 1999, 2000, 2001, 2002, 2003, 2004}, year_index)})}});
    // Two values make two parameter sets. The statements do not use them, so both row sets must be
    // equal.
    const nd::array parameters = nd::impl::make_vector_array(std::vector<std::int64_t>{1, 2});
    flow_double flow;
    const auto leaf = plan("year > 2000", t, flow, parameters);
    EXPECT_EQ(leaf.rows, (std::vector<std::vector<std::size_t>>{{6, 7, 8, 9}, {6, 7, 8, 9}}));
    const auto combined = plan("NOT (year > 2000) AND r > 3", t, flow, parameters);
    // The complement gives rows 0 to 5 and the scan of r gives 4 to 9, leaving 4 and 5 for each
    // parameter set.
    EXPECT_EQ(combined.rows, (std::vector<std::vector<std::size_t>>{{4, 5}, {4, 5}}));
    // Unlike the planner alone, this call also applies the window. The condition gives {0, 6, 7,
    // 8, 9}; skipping one row and keeping two leaves 6 and 7 in each set.
    const auto with_predicate_only = test_support::await(
        sqx::impl::run_predicate_only(compile("SELECT * FROM t WHERE year > 2000 OR r = 0 LIMIT 2 OFFSET 1", t),
                                      run_context(parameters), t, flow.flow()));
    ASSERT_EQ(with_predicate_only.size(), 2u);
    for (const auto& r : with_predicate_only) {
        const auto& m = std::get<mapping>(r);
        EXPECT_EQ(std::vector<long>(m.begin(), m.end()), (std::vector<long>{6, 7}));
    }
}

TEST(strategy_index_predicates, indexes_stay_unused_when_the_statement_or_options_forbid_them)
{
    // Row 9 does not exist in this four-row table, so an index answer could not be mistaken for
    // the scanned rows 2 and 3.
    auto year_index = value_index({9});
    const sqx::table t = table_of(
        {{"a", dataset({int_column("r", {0, 1, 2, 3}), int_column("year", {1999, 2000, 2001, 2002}, year_index)})}});
    flow_double flow;
    // The ORDER BY is what keeps the index out here; the run context is the default one.
    const auto ordered = compile("SELECT * FROM t WHERE year > 2000 ORDER BY r", t);
    auto p = sqx::impl::plan_index_predicate(ordered, run_context(), t, ordered.filter.expression(), flow.flow());
    EXPECT_EQ(set_rows(sqx::query_result(
                  sqx::impl::filter_result_to_bits(test_support::await(std::move(p.front())).front(), 4))),
              (std::vector<std::size_t>{2, 3}));
    const auto plain = compile("SELECT * FROM t WHERE year > 2000", t);
    // The same condition without ORDER BY, now with index use switched off by the second argument
    // of run_context.
    auto q = sqx::impl::plan_index_predicate(plain, run_context(nd::array(), false), t, plain.filter.expression(),
                                             flow.flow());
    EXPECT_EQ(test_support::await(std::move(q.front())).front().index(), sqx::query_result_kind::bit_vector);
    // Both statements ran against the same index double, so one counter covers the two cases.
    EXPECT_EQ(*year_index->searches, 0);
}

TEST(strategy_index_predicates, a_failing_scan_fails_the_row_sets)
{
    const sqx::table t = table_of({{"a", numbered_source(4)}});
    flow_double doubles;
    auto flow = doubles.flow();
    // Replaces the scan step with one that returns an already failed promise, so the error arises
    // while the result is awaited and not while planning.
    flow.compute_filter_bits = [](const query_core::generic_functor<nd::array>&, const sqx::parsing_context&,
                                  const sqx::table&) {
        return async::make_error_promise<icm::vector<icm::bit_vector>>(
            std::make_exception_ptr(std::runtime_error("scan failed")));
    };
    const auto s = compile("SELECT * FROM t WHERE a > 1 AND NOT (b = 2)", t);
    auto out = sqx::impl::run_predicate_only(s, run_context(), t, flow);
    // The await sits inside the lambda because the error surfaces there. It must pass through the
    // AND, the NOT and the window step with its type and text unchanged.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { test_support::await(std::move(out)); }),
              "scan failed");
}

} // namespace
