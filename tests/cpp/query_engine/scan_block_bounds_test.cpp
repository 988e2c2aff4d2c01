// Which blocks the bounds of their rows' values rule out for a pushed
// filter: never one that holds a row the filter keeps, checked against a
// plain evaluation of the filter over every integer a block's bounds stand
// for, and for floating point against the engine's order written out by
// hand (NaN above every number and equal to itself, -0.0 equal to 0.0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "query_engine/pushdown/scan_block_bounds.hpp"

namespace {

using duckdb::ExpressionType;
using duckdb::LogicalType;
using duckdb::TableFilter;
using duckdb::Value;
using morvenic::impl::stored_block_bounds;
using runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Checks which row ranges kept_rows_by_bounds leaves to read for a filter, given the lowest and
// highest value of each block. Small builders make the engine's filter objects, and the answer is
// compared with runs of rows that are either written out or computed by a model that tries each
// integer within a block's bounds. One pair of tests passes a plain list of blocks, the other a
// bounds object marked as ascending. Runs are half-open, sorted and merged where they touch, and
// no_end closes the last one, because rows past the last block have no bounds and must stay.
constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();

duckdb::unique_ptr<TableFilter> compare(ExpressionType op, Value constant)
{
    return duckdb::make_uniq<duckdb::ConstantFilter>(op, std::move(constant));
}

// Takes over the children and moves them into the AND in the order given. An empty vector is
// allowed and makes an AND without children, which one case below uses.
duckdb::unique_ptr<TableFilter> all_of(std::vector<duckdb::unique_ptr<TableFilter>> children)
{
    auto conjunction = duckdb::make_uniq<duckdb::ConjunctionAndFilter>();
    for (auto& child : children) {
        conjunction->child_filters.push_back(std::move(child));
    }
    return conjunction;
}

// The values keep their order and their duplicates, so a test can pass an unsorted list with
// repeats.
duckdb::unique_ptr<TableFilter> one_of(std::vector<Value> values)
{
    return duckdb::make_uniq<duckdb::InFilter>(duckdb::vector<Value>(values.begin(), values.end()));
}

// The child may be null; one case below relies on that.
duckdb::unique_ptr<TableFilter> optional(duckdb::unique_ptr<TableFilter> child)
{
    return duckdb::make_uniq<duckdb::OptionalFilter>(std::move(child));
}

// Collects move-only filters into a vector. A braced list can't do this, since its elements can
// only be copied and a unique_ptr can't be. The fold over the comma runs left to right, so the
// children keep the order of the arguments.
template <typename... F>
std::vector<duckdb::unique_ptr<TableFilter>> filters(F... children)
{
    std::vector<duckdb::unique_ptr<TableFilter>> out;
    (out.push_back(std::move(children)), ...);
    return out;
}

bool passes(ExpressionType op, std::int64_t v, std::int64_t c)
{
    // The reference answer for one value, in plain integer comparison. An operator not listed
    // passes each value, so the model would keep every block for it; the tests use just the five
    // listed.
    switch (op) {
    case ExpressionType::COMPARE_EQUAL: return v == c;
    case ExpressionType::COMPARE_LESSTHAN: return v < c;
    case ExpressionType::COMPARE_LESSTHANOREQUALTO: return v <= c;
    case ExpressionType::COMPARE_GREATERTHAN: return v > c;
    case ExpressionType::COMPARE_GREATERTHANOREQUALTO: return v >= c;
    default: return true;
    }
}

// Blocks of BIGINT values with a stretch no block names ([200, 300)) and
// rows past the last block.
const std::vector<stored_block_bounds>& integer_blocks()
{
    // Row positions are half-open, while low and high are both values the block may hold. The
    // values don't follow the positions: 100 to 199 is followed by -50 to -10. The explicit
    // std::int64_t fixes which alternative a bound holds, and the model's std::get throws on any
    // other.
    static const std::vector<stored_block_bounds> blocks = {
        {0, 100, std::int64_t{0}, std::int64_t{99}},      {100, 200, std::int64_t{100}, std::int64_t{199}},
        {300, 400, std::int64_t{-50}, std::int64_t{-10}}, {400, 500, std::int64_t{5}, std::int64_t{5}},
        {500, 600, std::int64_t{150}, std::int64_t{150}},
    };
    return blocks;
}

// The rows to read when exactly the blocks some value of which passes are
// kept, every value of a block's bounds tried.
runs model_rows(const std::function<bool(std::int64_t)>& row_passes)
{
    runs kept;
    // Joins a range to the last run when they touch, so that equal sets of rows compare equal as
    // vectors. It looks at the last run only, so ranges must come in ascending order.
    const auto keep = [&](std::int64_t first, std::int64_t end) {
        if (!kept.empty() && kept.back().second == first) {
            kept.back().second = end;
        } else {
            kept.emplace_back(first, end);
        }
    };
    std::int64_t cursor = 0;
    for (const auto& block : integer_blocks()) {
        const auto first = static_cast<std::int64_t>(block.first);
        // Rows between two blocks have no bounds to rule them out, so they are kept whatever the
        // filter is. Here that is [200, 300).
        if (cursor < first) {
            keep(cursor, first);
        }
        bool any = false;
        // Both ends are tried, so a block with equal bounds, such as 5 to 5, still gets its one
        // value tested.
        for (auto v = std::get<std::int64_t>(block.low); v <= std::get<std::int64_t>(block.high); ++v) {
            any = any || row_passes(v);
        }
        if (any) {
            keep(first, static_cast<std::int64_t>(block.end));
        }
        cursor = static_cast<std::int64_t>(block.end);
    }
    // The tail joins the last block if that was kept. For v = 150 the blocks at 100 and 500 pass,
    // the first joins the gap after it and the second the tail, which gives {100, 300} and {500,
    // no_end}.
    keep(cursor, no_end);
    return kept;
}

TEST(scan_block_bounds, integer_blocks_are_dropped_only_when_no_value_in_them_passes)
{
    const ExpressionType ops[] = {ExpressionType::COMPARE_EQUAL, ExpressionType::COMPARE_LESSTHAN,
                                  ExpressionType::COMPARE_LESSTHANOREQUALTO, ExpressionType::COMPARE_GREATERTHAN,
                                  ExpressionType::COMPARE_GREATERTHANOREQUALTO};
    for (const auto op : ops) {
        // The constants sit on block edges, just outside them and on the single values 5 and 150,
        // where < and <= or > and >= part. For v = 5 the kept runs are {0, 100}, {200, 300}, {400,
        // 500} and {600, no_end}.
        for (const std::int64_t c : {-51, -50, -10, 0, 5, 99, 100, 150, 199, 200}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " " + std::to_string(c));
            const auto filter = compare(op, Value::BIGINT(c));
            EXPECT_EQ(query_engine::kept_rows_by_bounds(*filter, LogicalType::BIGINT, integer_blocks()),
                      model_rows([&](std::int64_t v) { return passes(op, v, c); }));
            // The same comparison as an optional filter, and under an AND
            // with a comparison every value passes.
            const auto wrapped = optional(compare(op, Value::BIGINT(c)));
            EXPECT_EQ(query_engine::kept_rows_by_bounds(*wrapped, LogicalType::BIGINT, integer_blocks()),
                      model_rows([&](std::int64_t v) { return passes(op, v, c); }));
            const auto both = all_of(filters(compare(op, Value::BIGINT(c)),
                                             compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(-1000))));
            EXPECT_EQ(query_engine::kept_rows_by_bounds(*both, LogicalType::BIGINT, integer_blocks()),
                      model_rows([&](std::int64_t v) { return passes(op, v, c); }));
        }
    }
}

TEST(scan_block_bounds, ranges_lists_and_what_cannot_be_judged)
{
    // The blocks at 0 and 100 each hold a value from 10 to 120, and the gap follows them, so the
    // runs are {0, 300} and {600, no_end}.
    const auto between = all_of(filters(compare(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::BIGINT(10)),
                                        compare(ExpressionType::COMPARE_LESSTHANOREQUALTO, Value::BIGINT(120))));
    // 5 lies in the blocks at 0 and 400, 150 in those at 100 and 500, and 1000 in none, so only
    // [300, 400) is dropped.
    const auto list = one_of({Value::BIGINT(5), Value::BIGINT(150), Value::BIGINT(1000)});
    // Both values lie outside the bounds of every block, which leaves just the gap and the tail.
    const auto none = one_of({Value::BIGINT(1000), Value::BIGINT(-1000)});
    // An IN under an AND, an optional IN.
    const auto nested = all_of(filters(compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(160)),
                                       one_of({Value::BIGINT(-20), Value::BIGINT(150)})));
    const auto optional_list = optional(one_of({Value::BIGINT(-20)}));
    // Never judged: a constant of another type than the column's, an
    // optional filter without a child, an empty AND.
    const auto other_type = compare(ExpressionType::COMPARE_EQUAL, Value::INTEGER(1000));
    // If these were compared as plain numbers, blocks would be dropped, so a single run over all
    // rows shows that the list was not judged.
    const auto other_type_in_list = one_of({Value::INTEGER(1000), Value::INTEGER(5)});
    const auto empty_optional = optional(nullptr);
    const auto empty_and = all_of({});
    // An AND judged by the comparisons it can judge.
    const auto partly = all_of(filters(compare(ExpressionType::COMPARE_EQUAL, Value::INTEGER(7)),
                                       compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(149))));
    const runs every_row{{0, no_end}};
    // The cases hold references to the filters, so the unique_ptrs above must outlive this array.
    const struct {
        const char* name;
        const TableFilter& filter;
        runs expected;
    } cases[] = {
        {"10 <= v <= 120", *between, model_rows([](std::int64_t v) { return v >= 10 && v <= 120; })},
        {"v IN (5, 150, 1000)", *list, model_rows([](std::int64_t v) { return v == 5 || v == 150 || v == 1000; })},
        {"v IN (1000, -1000)", *none, model_rows([](std::int64_t) { return false; })},
        {"v < 160 AND v IN (-20, 150)", *nested,
         model_rows([](std::int64_t v) { return v < 160 && (v == -20 || v == 150); })},
        {"optional v IN (-20)", *optional_list, model_rows([](std::int64_t v) { return v == -20; })},
        {"v = 1000::INTEGER", *other_type, every_row},
        {"v IN (1000, 5)::INTEGER", *other_type_in_list, every_row},
        {"optional, no child", *empty_optional, every_row},
        {"empty AND", *empty_and, every_row},
        {"v = 7::INTEGER AND v > 149", *partly, model_rows([](std::int64_t v) { return v > 149; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query_engine::kept_rows_by_bounds(c.filter, LogicalType::BIGINT, integer_blocks()), c.expected);
    }
    // Pins the model itself to a result worked out by hand, so that a mistake in it can't pass
    // unnoticed: the gap [200, 300) joins the matching block [300, 400), and the tail starts at
    // 600.
    EXPECT_EQ(model_rows([](std::int64_t v) { return v == -20; }), (runs{{200, 400}, {600, no_end}}));

    // Blocks out of order, or overlapping, are not judged.
    const std::vector<stored_block_bounds> disordered = {{100, 200, std::int64_t{0}, std::int64_t{1}},
                                                         {0, 100, std::int64_t{0}, std::int64_t{1}}};
    // No value of the list lies within 0 to 1, so judging these blocks would drop both; keeping
    // every row shows they were not judged.
    EXPECT_EQ(query_engine::kept_rows_by_bounds(*list, LogicalType::BIGINT, disordered), every_row);
    // Bounds of another alternative than the constant's are not judged.
    const std::vector<stored_block_bounds> unsigned_bounds = {{0, 100, std::uint64_t{0}, std::uint64_t{1}}};
    // Here too each listed value is outside 0 to 1, so a comparison across the two integer types
    // would have dropped the block.
    EXPECT_EQ(query_engine::kept_rows_by_bounds(*list, LogicalType::BIGINT, unsigned_bounds), every_row);
}

TEST(scan_block_bounds, floating_point_blocks_follow_the_engines_order)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // [1, 2], [-0.0, 0.0], [3, NaN] (a NaN among numbers), [NaN, NaN].
    const std::vector<stored_block_bounds> blocks = {
        {0, 10, 1.0, 2.0}, {10, 20, -0.0, 0.0}, {20, 30, 3.0, nan}, {30, 40, nan, nan}};
    // The runs are written by hand because the values between two doubles can't be tried one by
    // one as the integers are. In the engine's order the bounds 3 and NaN cover the numbers from 3
    // up and NaN itself, so that block stays for = NaN, while ordinary C++ comparison with NaN
    // would be false. For < NaN it stays because of its numbers, and only the block of NaN alone
    // goes.
    const struct {
        const char* name;
        ExpressionType op;
        double constant;
        runs expected;
    } cases[] = {
        {"= NaN", ExpressionType::COMPARE_EQUAL, nan, {{20, no_end}}},
        {"< NaN", ExpressionType::COMPARE_LESSTHAN, nan, {{0, 30}, {40, no_end}}},
        {">= NaN", ExpressionType::COMPARE_GREATERTHANOREQUALTO, nan, {{20, no_end}}},
        {"> 2.5", ExpressionType::COMPARE_GREATERTHAN, 2.5, {{20, no_end}}},
        {"= 0.0", ExpressionType::COMPARE_EQUAL, 0.0, {{10, 20}, {40, no_end}}},
        {"= -0.0", ExpressionType::COMPARE_EQUAL, -0.0, {{10, 20}, {40, no_end}}},
        {"< 0.0", ExpressionType::COMPARE_LESSTHAN, 0.0, {{40, no_end}}},
        {"<= 1.0", ExpressionType::COMPARE_LESSTHANOREQUALTO, 1.0, {{0, 20}, {40, no_end}}},
        {"= 2.5", ExpressionType::COMPARE_EQUAL, 2.5, {{40, no_end}}},
        {"> Infinity", ExpressionType::COMPARE_GREATERTHAN, std::numeric_limits<double>::infinity(), {{20, no_end}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto as_double = compare(c.op, Value::DOUBLE(c.constant));
        EXPECT_EQ(query_engine::kept_rows_by_bounds(*as_double, LogicalType::DOUBLE, blocks), c.expected);
        // A FLOAT column's bounds are doubles; its constants are floats.
        const auto as_float = compare(c.op, Value::FLOAT(static_cast<float>(c.constant)));
        // Each constant in the table is exact as a float, so the expected runs are the same as for
        // DOUBLE.
        EXPECT_EQ(query_engine::kept_rows_by_bounds(*as_float, LogicalType::FLOAT, blocks), c.expected);
    }
    const auto list = one_of({Value::DOUBLE(nan), Value::DOUBLE(1.5)});
    // 1.5 keeps the block from 1 to 2, and NaN keeps the two blocks whose high bound is NaN; the
    // block of zeros is the only one dropped.
    EXPECT_EQ(query_engine::kept_rows_by_bounds(*list, LogicalType::DOUBLE, blocks), (runs{{0, 10}, {20, no_end}}));
}

// Blocks whose values ascend, end to end from position 0: [0, 9], [10, 10],
// [10, 25] (touching the block before), [30, 39], [40, 40].
const std::vector<stored_block_bounds>& ascending_blocks()
{
    // 10 ends one block and starts the next, so a search for it must find both. The values 26 to
    // 29 fall between blocks, while the row positions have no gap.
    static const std::vector<stored_block_bounds> blocks = {
        {0, 100, std::int64_t{0}, std::int64_t{9}},     {100, 200, std::int64_t{10}, std::int64_t{10}},
        {200, 300, std::int64_t{10}, std::int64_t{25}}, {300, 400, std::int64_t{30}, std::int64_t{39}},
        {400, 500, std::int64_t{40}, std::int64_t{40}},
    };
    return blocks;
}

// The rows to read when exactly the ascending blocks some value of which
// passes are kept, every value of a block's bounds tried.
runs model_ascending_rows(const std::function<bool(std::int64_t)>& row_passes)
{
    // Unlike model_rows, this has no step for rows between blocks, so it holds only while the
    // blocks run end to end from 0.
    runs kept;
    for (const auto& block : ascending_blocks()) {
        bool any = false;
        for (auto v = std::get<std::int64_t>(block.low); v <= std::get<std::int64_t>(block.high); ++v) {
            any = any || row_passes(v);
        }
        if (!any) {
            continue;
        }
        const auto first = static_cast<std::int64_t>(block.first);
        if (!kept.empty() && kept.back().second == first) {
            kept.back().second = static_cast<std::int64_t>(block.end);
        } else {
            kept.emplace_back(first, static_cast<std::int64_t>(block.end));
        }
    }
    // 500 is the end of the last block in ascending_blocks and must change with it. If that block
    // was kept, its run is stretched over the tail; otherwise, and when no block was kept, the
    // tail becomes a run of its own.
    if (!kept.empty() && kept.back().second == 500) {
        kept.back().second = no_end;
    } else {
        kept.emplace_back(500, no_end);
    }
    return kept;
}

TEST(scan_block_bounds, ascending_blocks_keep_exactly_the_blocks_some_value_of_which_passes)
{
    morvenic::impl::stored_value_bounds bounds;
    bounds.dtype = nd::dtype::int64;
    bounds.blocks = ascending_blocks();
    // The flag states that no block starts below the high value of the one before it. Equal values
    // are allowed, as with the two blocks that share 10.
    bounds.ascending = true;
    const ExpressionType ops[] = {ExpressionType::COMPARE_EQUAL, ExpressionType::COMPARE_LESSTHAN,
                                  ExpressionType::COMPARE_LESSTHANOREQUALTO, ExpressionType::COMPARE_GREATERTHAN,
                                  ExpressionType::COMPARE_GREATERTHANOREQUALTO};
    for (const auto op : ops) {
        // Covers both sides of each edge. Around the shared 10, v < 10 keeps {0, 100} and {500,
        // no_end}, v <= 10 keeps {0, 300} and the tail, and v > 10 keeps {200, no_end}. For v =
        // 26, which lies between blocks, just the tail is left.
        for (const std::int64_t c : {-1, 0, 5, 9, 10, 11, 25, 26, 29, 30, 39, 40, 41}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " " + std::to_string(c));
            const auto filter = compare(op, Value::BIGINT(c));
            EXPECT_EQ(query_engine::kept_rows_by_bounds(*filter, LogicalType::BIGINT, bounds),
                      model_ascending_rows([&](std::int64_t v) { return passes(op, v, c); }));
        }
    }
    const auto between = all_of(filters(compare(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::BIGINT(10)),
                                        compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(30))));
    // Some blocks pass one side, such as 10 to 25 for v < 20, but none passes both. The answer
    // must be the tail alone, not a run whose end comes before its start.
    const auto empty_range = all_of(filters(compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(30)),
                                            compare(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(20))));
    // Unsorted and with 3 twice: neither may change the runs or repeat one. 3 keeps the first
    // block, 10 the next two and 40 the last, giving {0, 300} and {400, no_end}.
    const auto list = one_of({Value::BIGINT(40), Value::BIGINT(3), Value::BIGINT(10), Value::BIGINT(3)});
    // One value between two blocks, one below the first and one above the last, so no block is
    // kept.
    const auto gaps = one_of({Value::BIGINT(27), Value::BIGINT(-5), Value::BIGINT(50)});
    const auto optional_point = optional(compare(ExpressionType::COMPARE_EQUAL, Value::BIGINT(35)));
    const auto other_type = compare(ExpressionType::COMPARE_EQUAL, Value::INTEGER(35));
    const struct {
        const char* name;
        const TableFilter& filter;
        runs expected;
    } cases[] = {
        {"10 <= v < 30", *between, model_ascending_rows([](std::int64_t v) { return v >= 10 && v < 30; })},
        {"v > 30 AND v < 20", *empty_range, model_ascending_rows([](std::int64_t) { return false; })},
        {"v IN (40, 3, 10, 3)", *list,
         model_ascending_rows([](std::int64_t v) { return v == 40 || v == 3 || v == 10; })},
        {"v IN (27, -5, 50)", *gaps, model_ascending_rows([](std::int64_t) { return false; })},
        {"optional v = 35", *optional_point, model_ascending_rows([](std::int64_t v) { return v == 35; })},
        {"v = 35::INTEGER", *other_type, runs{{0, no_end}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query_engine::kept_rows_by_bounds(c.filter, LogicalType::BIGINT, bounds), c.expected);
    }
    // Checks this model by hand as well: both blocks that hold 10 are kept and joined into one
    // run.
    EXPECT_EQ(model_ascending_rows([](std::int64_t v) { return v == 10; }), (runs{{100, 300}, {500, no_end}}));
}

TEST(scan_block_bounds, ascending_floating_point_blocks_follow_the_engines_order)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    morvenic::impl::stored_value_bounds bounds;
    bounds.dtype = nd::dtype::float64;
    // [-Infinity, -1], [-0.0, 0.0], [0.0, 2], [3, Infinity].
    bounds.blocks = {{0, 10, -inf, -1.0}, {10, 20, -0.0, 0.0}, {20, 30, 0.0, 2.0}, {30, 40, 3.0, inf}};
    // The order holds at the zeros because -0.0 and 0.0 count as equal. Both blocks that hold a
    // zero must therefore stay for = 0.0 and for = -0.0, as the run {10, 30}.
    bounds.ascending = true;
    // No bound here is NaN, so = NaN and > Infinity leave only the tail, while < NaN keeps every
    // row. The infinite bounds are values like others: <= -Infinity still keeps the first block.
    const struct {
        const char* name;
        ExpressionType op;
        double constant;
        runs expected;
    } cases[] = {
        {"= NaN", ExpressionType::COMPARE_EQUAL, nan, {{40, no_end}}},
        {"< NaN", ExpressionType::COMPARE_LESSTHAN, nan, {{0, no_end}}},
        {">= NaN", ExpressionType::COMPARE_GREATERTHANOREQUALTO, nan, {{40, no_end}}},
        {"= 0.0", ExpressionType::COMPARE_EQUAL, 0.0, {{10, 30}, {40, no_end}}},
        {"= -0.0", ExpressionType::COMPARE_EQUAL, -0.0, {{10, 30}, {40, no_end}}},
        {"< 0.0", ExpressionType::COMPARE_LESSTHAN, 0.0, {{0, 10}, {40, no_end}}},
        {"> 2.5", ExpressionType::COMPARE_GREATERTHAN, 2.5, {{30, no_end}}},
        {"= 2.5", ExpressionType::COMPARE_EQUAL, 2.5, {{40, no_end}}},
        {"> Infinity", ExpressionType::COMPARE_GREATERTHAN, inf, {{40, no_end}}},
        {"<= -Infinity", ExpressionType::COMPARE_LESSTHANOREQUALTO, -inf, {{0, 10}, {40, no_end}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto as_double = compare(c.op, Value::DOUBLE(c.constant));
        EXPECT_EQ(query_engine::kept_rows_by_bounds(*as_double, LogicalType::DOUBLE, bounds), c.expected);
        // The blocks judged one by one keep the same rows.
        EXPECT_EQ(query_engine::kept_rows_by_bounds(*as_double, LogicalType::DOUBLE, bounds.blocks), c.expected);
    }
}

} // namespace
