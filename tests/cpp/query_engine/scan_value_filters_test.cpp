// The scan's own evaluation of numeric comparisons against the engine's
// executor over the same chunk: the kept rows must be the same, NULLs, NaN,
// infinities, signed zeros and integer extremes included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "query_engine/pushdown/scan_value_filters.hpp"

namespace {

using duckdb::ExpressionType;
using duckdb::idx_t;
using duckdb::LogicalType;
using duckdb::Value;

// Runs one filter expression over one chunk by two routes and expects the same row indices from
// both. The tests build a chunk and a filter; scan_rows sends the filter through
// split_value_filters and then select_value_filters, while engine_rows gives it to DuckDB's
// ExpressionExecutor. Both routes turn their selection into a plain list through rows_of, so the
// order of the rows counts as well as which rows were kept. The fixture supplies the connection
// whose context the executor needs. The last test evaluates no rows and looks at the split alone.
const std::vector<ExpressionType> comparisons = {
    ExpressionType::COMPARE_EQUAL,
    ExpressionType::COMPARE_NOTEQUAL,
    ExpressionType::COMPARE_LESSTHAN,
    ExpressionType::COMPARE_GREATERTHAN,
    ExpressionType::COMPARE_LESSTHANOREQUALTO,
    ExpressionType::COMPARE_GREATERTHANOREQUALTO,
};

// A chunk of one column holding `values` (NULL where a value is NULL).
void fill_chunk(duckdb::DataChunk& chunk, const LogicalType& type, const std::vector<Value>& values)
{
    // The capacity is the number of rows given, so a block of 1 or 9 rows gets a chunk of that
    // capacity, not the default one.
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {type}, values.size());
    for (idx_t r = 0; r < values.size(); ++r) {
        chunk.data[0].SetValue(r, values[r]);
    }
    // SetValue does not change the chunk's row count. Without this call chunk.size() would stay 0,
    // both routes would look at no rows, and their empty answers would agree.
    chunk.SetCardinality(values.size());
}

// Turns the first `count` entries of a selection into a list that EXPECT_EQ can compare and print.
// The entries after `count` were not written by the selection and must not be read, so the count
// has to be the one returned together with this selection.
std::vector<idx_t> rows_of(const duckdb::SelectionVector& selection, idx_t count)
{
    std::vector<idx_t> rows;
    for (idx_t k = 0; k < count; ++k) {
        rows.push_back(selection.get_index(k));
    }
    return rows;
}

// The engine's answer: its executor over the filter's own expression.
std::vector<idx_t> engine_rows(duckdb::ClientContext& context, const duckdb::Expression& filter,
                               duckdb::DataChunk& chunk)
{
    duckdb::ExpressionExecutor executor(context, filter);
    // Room for every row of the chunk, since a filter may keep them all; SelectExpression returns
    // how many entries it filled.
    duckdb::SelectionVector selection(chunk.size());
    const idx_t kept = executor.SelectExpression(chunk, selection);
    return rows_of(selection, kept);
}

// The scan's answer. Splits the filter into value filters, reports their number through `taken`,
// and selects with them. It serves filters that the split takes over completely: if a remainder
// comes back, the expectation fails, because the rows selected here would not reflect that
// remainder.
std::vector<idx_t> scan_rows(const duckdb::Expression& filter, duckdb::DataChunk& chunk, std::size_t& taken)
{
    std::vector<query_engine::scan_value_filter> filters;
    const auto rest = query_engine::split_value_filters(filter, filters);
    // Set ahead of the early return, so the caller can check the count even when no filter was
    // taken.
    taken = filters.size();
    EXPECT_EQ(rest, nullptr);
    // With no filters there is nothing to evaluate. The failed expectation above does not stop the
    // function, so it must return by itself here.
    if (filters.empty()) {
        return {};
    }
    duckdb::SelectionVector selection(chunk.size());
    const idx_t kept = query_engine::select_value_filters(filters, chunk, selection);
    return rows_of(selection, kept);
}

// One column type with the rows to store and the constants to compare them with. Values and
// constants are all of `type`, NULL rows included, and `name` labels the failure trace.
struct typed_case {
    std::string name;
    LogicalType type;
    std::vector<Value> values;
    std::vector<Value> constants;
};

// Builds the table for the first test. Each case has a NULL row, and each constant also occurs
// among the rows of its case, so equality has at least one row to keep and the ordered comparisons
// meet their boundary.
std::vector<typed_case> cases()
{
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const float finf = std::numeric_limits<float>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    const double dinf = std::numeric_limits<double>::infinity();
    // A Value built from a type alone is a NULL of that type, so it can stand in a column beside
    // ordinary values.
    const auto null_float = Value(LogicalType::FLOAT);
    const auto null_double = Value(LogicalType::DOUBLE);
    const auto null_bigint = Value(LogicalType::BIGINT);
    // The unsigned cases hold values with the top bit set. 1ULL << 63 is 9223372036854775808, one
    // above the largest signed 64-bit integer: compared as signed it would be negative and sort
    // below 0, so `> 0` would lose the row. 65535 does the same for 16 bits, where it would read
    // as -1.
    return {
        {"float",
         LogicalType::FLOAT,
         {Value::FLOAT(0.5f), Value::FLOAT(fnan), null_float, Value::FLOAT(-0.0f), Value::FLOAT(0.0f),
          Value::FLOAT(-1.5f), Value::FLOAT(finf), Value::FLOAT(-finf), Value::FLOAT(0.25f), Value::FLOAT(fnan),
          Value::FLOAT(std::numeric_limits<float>::max()), Value::FLOAT(std::numeric_limits<float>::lowest())},
         {Value::FLOAT(0.5f), Value::FLOAT(0.0f), Value::FLOAT(-0.0f), Value::FLOAT(-1.5f), Value::FLOAT(fnan),
          Value::FLOAT(finf), Value::FLOAT(-finf)}},
        {"double",
         LogicalType::DOUBLE,
         {Value::DOUBLE(1e300), Value::DOUBLE(dnan), null_double, Value::DOUBLE(-0.0), Value::DOUBLE(2.0),
          Value::DOUBLE(-dinf), Value::DOUBLE(dinf), Value::DOUBLE(-2.0)},
         {Value::DOUBLE(2.0), Value::DOUBLE(-0.0), Value::DOUBLE(dnan), Value::DOUBLE(dinf)}},
        {"bigint",
         LogicalType::BIGINT,
         {Value::BIGINT(std::numeric_limits<std::int64_t>::min()), Value::BIGINT(-1), null_bigint, Value::BIGINT(0),
          Value::BIGINT(7), Value::BIGINT(std::numeric_limits<std::int64_t>::max()), Value::BIGINT(7)},
         {Value::BIGINT(7), Value::BIGINT(-1), Value::BIGINT(std::numeric_limits<std::int64_t>::min()),
          Value::BIGINT(std::numeric_limits<std::int64_t>::max())}},
        {"tinyint",
         LogicalType::TINYINT,
         {Value::TINYINT(-128), Value::TINYINT(127), Value::TINYINT(0), Value(LogicalType::TINYINT),
          Value::TINYINT(-5)},
         {Value::TINYINT(-128), Value::TINYINT(0), Value::TINYINT(127)}},
        {"ubigint",
         LogicalType::UBIGINT,
         {Value::UBIGINT(0), Value::UBIGINT(std::numeric_limits<std::uint64_t>::max()), Value(LogicalType::UBIGINT),
          Value::UBIGINT(1ULL << 63)},
         {Value::UBIGINT(1ULL << 63), Value::UBIGINT(0)}},
        {"usmallint",
         LogicalType::USMALLINT,
         {Value::USMALLINT(65535), Value::USMALLINT(1), Value(LogicalType::USMALLINT)},
         {Value::USMALLINT(1), Value::USMALLINT(65535)}},
        {"integer",
         LogicalType::INTEGER,
         {Value::INTEGER(-3), Value::INTEGER(3), Value(LogicalType::INTEGER), Value::INTEGER(0)},
         {Value::INTEGER(0), Value::INTEGER(-3)}},
    };
}

// Gives each test its own in-memory database, as the null path requests. The connection is built
// from the database, so `database` has to be declared first; members are constructed in that order
// and destroyed in reverse.
class scan_value_filters : public ::testing::Test {
protected:
    duckdb::DuckDB database{nullptr};
    duckdb::Connection connection{database};
};

// Crosses every case with the six comparisons and with each constant of the case. The trace names
// the combination, because the expectations below are the same for all of them.
TEST_F(scan_value_filters, keep_the_rows_the_engine_keeps)
{
    for (const auto& c : cases()) {
        for (const auto comparison : comparisons) {
            for (const auto& constant : c.constants) {
                SCOPED_TRACE(c.name + " " + duckdb::ExpressionTypeToOperator(comparison) + " " + constant.ToString());
                duckdb::DataChunk chunk;
                fill_chunk(chunk, c.type, c.values);
                // Index 0 refers to the chunk's first column, the one that fill_chunk writes.
                const duckdb::BoundReferenceExpression column(c.type, 0);
                const auto filter = duckdb::ConstantFilter(comparison, constant).ToExpression(column);
                std::size_t taken = 0;
                const auto ours = scan_rows(*filter, chunk, taken);
                // Matching rows alone would not prove that the scan evaluated anything. `UBIGINT <
                // 0` keeps no row, so the empty list scan_rows returns for an untaken filter would
                // equal the engine's answer.
                EXPECT_EQ(taken, 1u);
                EXPECT_EQ(ours, engine_rows(*connection.context, *filter, chunk));
            }
        }
    }
}

// Combines three comparisons over two columns, two of them on the same column. A row survives when
// x > 0.25, g <= 2 and g <> -6 all hold; a NULL in either column drops it.
TEST_F(scan_value_filters, an_and_of_comparisons_keeps_what_every_part_keeps)
{
    // 2,048 rows with NULLs and NaNs spread through them, and two columns.
    std::vector<Value> xs;
    std::vector<Value> gs;
    // g runs from -6 to 6, so the two bounds on it leave -5 to 2, where r % 13 is 1 to 8. Row 1
    // has x = sin(1), about 0.84, and g = -5, and is kept. Row 3 has x of about 0.14 and is
    // dropped. Row 267 is a NaN with g = 1; DuckDB orders NaN above all numbers, so it is kept.
    for (int r = 0; r < 2048; ++r) {
        // The NULL test comes first, so row 0, a multiple of both 97 and 89, is NULL and not NaN.
        xs.push_back(r % 97 == 0   ? Value(LogicalType::FLOAT)
                     : r % 89 == 0 ? Value::FLOAT(std::numeric_limits<float>::quiet_NaN())
                                   : Value::FLOAT(static_cast<float>(std::sin(r))));
        gs.push_back(r % 101 == 0 ? Value(LogicalType::BIGINT) : Value::BIGINT(r % 13 - 6));
    }
    duckdb::DataChunk chunk;
    // No capacity is given, so the chunk takes DuckDB's standard vector size, 2,048 by default,
    // which these rows fill exactly.
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {LogicalType::FLOAT, LogicalType::BIGINT});
    for (idx_t r = 0; r < xs.size(); ++r) {
        chunk.data[0].SetValue(r, xs[r]);
        chunk.data[1].SetValue(r, gs[r]);
    }
    chunk.SetCardinality(xs.size());
    auto all = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
    all->children.push_back(duckdb::ConstantFilter(ExpressionType::COMPARE_GREATERTHAN, Value::FLOAT(0.25f))
                                .ToExpression(duckdb::BoundReferenceExpression(LogicalType::FLOAT, 0)));
    all->children.push_back(duckdb::ConstantFilter(ExpressionType::COMPARE_LESSTHANOREQUALTO, Value::BIGINT(2))
                                .ToExpression(duckdb::BoundReferenceExpression(LogicalType::BIGINT, 1)));
    all->children.push_back(duckdb::ConstantFilter(ExpressionType::COMPARE_NOTEQUAL, Value::BIGINT(-6))
                                .ToExpression(duckdb::BoundReferenceExpression(LogicalType::BIGINT, 1)));
    std::size_t taken = 0;
    const auto ours = scan_rows(*all, chunk, taken);
    // Each part of the AND becomes a filter of its own; the two on column 1 differ in operator and
    // constant and are not merged.
    EXPECT_EQ(taken, 3u);
    const auto expected = engine_rows(*connection.context, *all, chunk);
    // Two empty lists would be equal too, so the data must let some rows through for the
    // comparison below to mean anything.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ours, expected);
}

// Whole blocks without NULL, the usual ones: the rows an equality keeps lie
// alone, in runs, at the block's first and last rows or nowhere, for
// integers and for floats (NaN among them).
TEST_F(scan_value_filters, a_block_without_nulls_keeps_the_rows_the_engine_keeps)
{
    constexpr int rows = 2048;
    // Row positions that are to hold the wanted value. 31/32 and 63/64 lie on both sides of
    // multiples of 32. The run from 100 to 117 begins and ends away from a multiple of 8 but
    // covers 104 to 111 entirely. The lists hold no duplicates, since their sizes serve as
    // expected row counts.
    const std::vector<std::pair<std::string, std::vector<int>>> placements = {
        {"nowhere", {}},
        {"the first row", {0}},
        {"the last row", {rows - 1}},
        {"one row inside", {1029}},
        {"either side of a run border", {31, 32, 63, 64}},
        {"a run of rows", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117}},
        {"the last rows after the runs", {2045, 2046, 2047}},
    };
    for (const auto& [where, kept] : placements) {
        for (const auto& type :
             std::vector<LogicalType>{LogicalType::BIGINT, LogicalType::DOUBLE, LogicalType::FLOAT}) {
            for (const bool nan : {false, true}) {
                // Integers have no NaN, so BIGINT runs just with the wanted value 7.
                if (nan && type == LogicalType::BIGINT) {
                    continue;
                }
                SCOPED_TRACE(where + " " + type.ToString() + (nan ? " NaN" : ""));
                // Both values start in one type and are cast to the column's, so the same code
                // serves all three types and the constant has the same type as the rows.
                const Value wanted = nan ? Value::DOUBLE(std::numeric_limits<double>::quiet_NaN()).DefaultCastAs(type)
                                         : Value::BIGINT(7).DefaultCastAs(type);
                std::vector<Value> values;
                for (int r = 0; r < rows; ++r) {
                    const bool keep = std::find(kept.begin(), kept.end(), r) != kept.end();
                    // The filler is 8 in every fifth row and otherwise -3 to 3, so it never equals
                    // 7 and lies on both sides of it, giving `<` and `>` rows to keep. Row 10
                    // holds 8 and row 11 holds 1. When NaN is wanted, all filler sorts below it.
                    values.push_back(keep ? wanted : Value::BIGINT(r % 5 == 0 ? 8 : r % 7 - 3).DefaultCastAs(type));
                }
                duckdb::DataChunk chunk;
                fill_chunk(chunk, type, values);
                for (const auto comparison : comparisons) {
                    SCOPED_TRACE(duckdb::ExpressionTypeToOperator(comparison));
                    const duckdb::BoundReferenceExpression column(type, 0);
                    const auto filter = duckdb::ConstantFilter(comparison, wanted).ToExpression(column);
                    std::size_t taken = 0;
                    const auto ours = scan_rows(*filter, chunk, taken);
                    EXPECT_EQ(taken, 1u);
                    const auto expected = engine_rows(*connection.context, *filter, chunk);
                    EXPECT_EQ(ours, expected);
                    if (comparison == ExpressionType::COMPARE_EQUAL) {
                        // Ties the engine's answer to the placement itself. Agreement between the
                        // two routes would not reveal that the filler had matched or that a wanted
                        // row had been lost.
                        EXPECT_EQ(expected.size(), kept.size());
                    }
                }
            }
        }
    }
}

// Blocks without NULL of every length around the 8 rows tested together,
// with the rows that pass anywhere among them: NaN, infinities, signed
// zeros and integer extremes against constants equal to some of them.
TEST_F(scan_value_filters, rows_tested_together_keep_what_the_engine_keeps)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> floats = {nan, -0.0, 0.0, inf, -inf, 0.5, -1.5, 0.5};
    const std::vector<double> float_constants = {0.5, 0.0, -0.0, inf, -inf, nan};
    const std::vector<std::int64_t> bigints = {std::numeric_limits<std::int64_t>::min(), -1, 0, 7,
                                               std::numeric_limits<std::int64_t>::max(), 7};
    const std::vector<std::int64_t> integers = {std::numeric_limits<std::int32_t>::min(), -1, 0, 7,
                                                std::numeric_limits<std::int32_t>::max(), 7};
    // Chooses the value of row r from r alone, so a shorter block is a prefix of a longer one. Two
    // rows in three take a special value: for floats row 0 is NaN, row 2 is -1.5 (14 % 8 = 6) and
    // row 5 is -infinity (36 % 8 = 4). Row 1 is an ordinary sin(1).
    const auto value_at = [&](const LogicalType& type, int r) {
        // Mostly spread values, with the special ones among them.
        const bool special = r % 3 != 1;
        if (type == LogicalType::FLOAT || type == LogicalType::DOUBLE) {
            const double v = special ? floats[static_cast<std::size_t>(r * 7 + r / 5) % floats.size()] : std::sin(r);
            return type == LogicalType::FLOAT ? Value::FLOAT(static_cast<float>(v)) : Value::DOUBLE(v);
        }
        // INTEGER values are kept as 64-bit numbers to share this code. Their extremes are those
        // of 32 bits, so the cast back below loses nothing.
        const auto& pool = type == LogicalType::BIGINT ? bigints : integers;
        const std::int64_t v = special ? pool[static_cast<std::size_t>(r * 5 + r / 3) % pool.size()] : r % 11 - 5;
        return type == LogicalType::BIGINT ? Value::BIGINT(v) : Value::INTEGER(static_cast<std::int32_t>(v));
    };
    for (const auto& type :
         std::vector<LogicalType>{LogicalType::FLOAT, LogicalType::DOUBLE, LogicalType::INTEGER, LogicalType::BIGINT}) {
        const bool floating = type == LogicalType::FLOAT || type == LogicalType::DOUBLE;
        std::vector<Value> constants;
        if (floating) {
            for (const double c : float_constants) {
                constants.push_back(type == LogicalType::FLOAT ? Value::FLOAT(static_cast<float>(c))
                                                               : Value::DOUBLE(c));
            }
        } else {
            // The constants come from the same pool as the rows, so 7 is tried twice; the
            // repetition costs time but changes no result.
            for (const auto c : type == LogicalType::BIGINT ? bigints : integers) {
                constants.push_back(type == LogicalType::BIGINT ? Value::BIGINT(c)
                                                                : Value::INTEGER(static_cast<std::int32_t>(c)));
            }
        }
        // Lengths below, at and above multiples of 8, so groups of eight occur with no rows left
        // over, with one and with seven: 9 = 8 + 1, 63 = 7 * 8 + 7, 2047 = 255 * 8 + 7. A block of
        // 1 or 7 rows has no full group at all.
        for (const int rows : {1, 7, 8, 9, 15, 16, 17, 63, 2047, 2048}) {
            std::vector<Value> values;
            for (int r = 0; r < rows; ++r) {
                values.push_back(value_at(type, r));
            }
            duckdb::DataChunk chunk;
            fill_chunk(chunk, type, values);
            for (const auto comparison : comparisons) {
                for (const auto& constant : constants) {
                    SCOPED_TRACE(type.ToString() + " " + std::to_string(rows) + " rows " +
                                 duckdb::ExpressionTypeToOperator(comparison) + " " + constant.ToString());
                    const duckdb::BoundReferenceExpression column(type, 0);
                    const auto filter = duckdb::ConstantFilter(comparison, constant).ToExpression(column);
                    std::size_t taken = 0;
                    const auto ours = scan_rows(*filter, chunk, taken);
                    EXPECT_EQ(taken, 1u);
                    EXPECT_EQ(ours, engine_rows(*connection.context, *filter, chunk));
                }
            }
        }
    }
}

// Equality of floats is that of numbers, not of bits: -0.0 equals 0.0, in
// whole blocks as in any other.
TEST_F(scan_value_filters, a_block_of_negative_zeros_equals_zero)
{
    for (const auto& type : std::vector<LogicalType>{LogicalType::DOUBLE, LogicalType::FLOAT}) {
        SCOPED_TRACE(type.ToString());
        std::vector<Value> values;
        for (int r = 0; r < 2048; ++r) {
            // -0.0 sits at rows 7, 307, 607, 907, 1207, 1507 and 1807, which are the seven rows
            // expected below; the next one, 2107, is past the end. The other rows hold 1.5 and
            // cannot match.
            values.push_back(Value::DOUBLE(r % 300 == 7 ? -0.0 : 1.5).DefaultCastAs(type));
        }
        duckdb::DataChunk chunk;
        fill_chunk(chunk, type, values);
        const duckdb::BoundReferenceExpression column(type, 0);
        // The constant is positive zero, whose sign bit differs from that of the stored rows.
        // Comparing bit patterns would keep none of them.
        const auto filter =
            duckdb::ConstantFilter(ExpressionType::COMPARE_EQUAL, Value::DOUBLE(0.0).DefaultCastAs(type))
                .ToExpression(column);
        std::size_t taken = 0;
        const auto ours = scan_rows(*filter, chunk, taken);
        const auto expected = engine_rows(*connection.context, *filter, chunk);
        EXPECT_EQ(expected.size(), 7u);
        EXPECT_EQ(ours, expected);
    }
}

// The engine hands a filter over twice, as a pushed filter and as a complex
// one: the same comparison is tested once, and the rows are still the
// engine's. Comparisons that differ in their constant's bits (-0.0 and 0.0)
// or their column stay apart.
TEST_F(scan_value_filters, a_comparison_given_twice_is_tested_once)
{
    std::vector<Value> xs;
    std::vector<Value> ys;
    for (int r = 0; r < 2048; ++r) {
        // Every ninth row is -0.0 unless it is already NaN. Row 18 has x = -0.0 and y = cos(18),
        // about 0.66: it passes `>= 0.0` because the zeros are equal as numbers, and it is kept.
        // The NaN rows pass both `>=` tests on x and are dropped by `x < 0.75`.
        xs.push_back(r % 61 == 0 ? Value::FLOAT(std::numeric_limits<float>::quiet_NaN())
                                 : Value::FLOAT(r % 9 == 0 ? -0.0f : static_cast<float>(std::sin(r))));
        ys.push_back(Value::FLOAT(static_cast<float>(std::cos(r))));
    }
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {LogicalType::FLOAT, LogicalType::FLOAT});
    for (idx_t r = 0; r < xs.size(); ++r) {
        chunk.data[0].SetValue(r, xs[r]);
        chunk.data[1].SetValue(r, ys[r]);
    }
    chunk.SetCardinality(xs.size());
    const duckdb::BoundReferenceExpression x(LogicalType::FLOAT, 0);
    const duckdb::BoundReferenceExpression y(LogicalType::FLOAT, 1);
    auto all = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
    // The second pass adds the same four comparisons again, after the whole first set, so equal
    // parts are not neighbours in the conjunction.
    for (int twice = 0; twice < 2; ++twice) {
        all->children.push_back(
            duckdb::ConstantFilter(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::FLOAT(0.0f)).ToExpression(x));
        all->children.push_back(
            duckdb::ConstantFilter(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::FLOAT(-0.0f)).ToExpression(x));
        all->children.push_back(
            duckdb::ConstantFilter(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::FLOAT(0.0f)).ToExpression(y));
        all->children.push_back(
            duckdb::ConstantFilter(ExpressionType::COMPARE_LESSTHAN, Value::FLOAT(0.75f)).ToExpression(x));
    }
    std::size_t taken = 0;
    const auto ours = scan_rows(*all, chunk, taken);
    // Eight parts, four distinct. Merging 0.0 with -0.0 would give three, and so would ignoring
    // the column, as `x >= 0.0` and `y >= 0.0` differ in nothing else.
    EXPECT_EQ(taken, 4u);
    const auto expected = engine_rows(*connection.context, *all, chunk);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ours, expected);
}

// Mixes one part the split takes with two it hands back: a text comparison and IS DISTINCT FROM.
// The latter differs from the six comparisons on NULL, since `NULL IS DISTINCT FROM 2.0` is true
// and keeps the row, whereas `<>` would drop it.
TEST_F(scan_value_filters, other_parts_are_left_to_the_executor)
{
    const duckdb::BoundReferenceExpression x(LogicalType::FLOAT, 0);
    const duckdb::BoundReferenceExpression t(LogicalType::VARCHAR, 1);
    auto all = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
    all->children.push_back(
        duckdb::ConstantFilter(ExpressionType::COMPARE_GREATERTHAN, Value::FLOAT(1.0f)).ToExpression(x));
    all->children.push_back(duckdb::ConstantFilter(ExpressionType::COMPARE_EQUAL, Value("a")).ToExpression(t));
    all->children.push_back(
        duckdb::ConstantFilter(ExpressionType::COMPARE_DISTINCT_FROM, Value::FLOAT(2.0f)).ToExpression(x));
    std::vector<query_engine::scan_value_filter> filters;
    const auto rest = query_engine::split_value_filters(*all, filters);
    // Stops the test here on a mismatch, since front() on an empty vector is undefined. The
    // remainder is checked in the same way before it is dereferenced.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters.front().position, 0u);
    EXPECT_EQ(filters.front().comparison, ExpressionType::COMPARE_GREATERTHAN);
    ASSERT_NE(rest, nullptr);
    // The two parts left over stay joined by AND in their original order, and the part that was
    // taken no longer appears among them.
    EXPECT_EQ(rest->ToString(), "((#1 = 'a') AND (#0 IS DISTINCT FROM 2.0))");
}

} // namespace
