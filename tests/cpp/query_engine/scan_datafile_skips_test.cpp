// Which blocks the stored bounds of datafiles rule out for a pushed integer
// comparison: never one that holds a row the comparison keeps, checked
// against a plain evaluation of the comparison over the integers each
// range's bounds stand for.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "query_engine/pushdown/scan_datafile_skips.hpp"

namespace {

using duckdb::ExpressionType;
using duckdb::LogicalType;
using duckdb::Value;
using query_engine::stored_value_range;
using runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

duckdb::unique_ptr<duckdb::TableFilter> compare(ExpressionType op, Value constant)
{
    return duckdb::make_uniq<duckdb::ConstantFilter>(op, std::move(constant));
}

// Whether some integer in [low, high] satisfies `v op c`.
bool model(ExpressionType op, __int128 low, __int128 high, __int128 c)
{
    switch (op) {
    case ExpressionType::COMPARE_EQUAL: return low <= c && c <= high;
    case ExpressionType::COMPARE_LESSTHAN: return low < c;
    case ExpressionType::COMPARE_LESSTHANOREQUALTO: return low <= c;
    case ExpressionType::COMPARE_GREATERTHAN: return high > c;
    case ExpressionType::COMPARE_GREATERTHANOREQUALTO: return high >= c;
    default: return true;
    }
}

TEST(scan_datafile_skips, a_range_is_ruled_out_only_when_no_value_in_it_can_pass)
{
    const ExpressionType ops[] = {ExpressionType::COMPARE_EQUAL, ExpressionType::COMPARE_LESSTHAN,
                                  ExpressionType::COMPARE_LESSTHANOREQUALTO, ExpressionType::COMPARE_GREATERTHAN,
                                  ExpressionType::COMPARE_GREATERTHANOREQUALTO};
    // Bounds exact as doubles, and the constants at them and beside them.
    const std::vector<std::pair<std::int64_t, std::int64_t>> bounds = {
        {0, 0}, {-5, 5}, {-100, -50}, {7, 1000}, {min64, min64 + 4096}, {max64 - 4095, max64 - 2048}};
    for (const auto& [low, high] : bounds) {
        for (const std::int64_t c : {low, high}) {
            for (const std::int64_t d : {-2, -1, 0, 1, 2}) {
                const __int128 wide = static_cast<__int128>(c) + d;
                if (wide < min64 || wide > max64) {
                    continue;
                }
                const auto constant = static_cast<std::int64_t>(wide);
                for (const auto op : ops) {
                    SCOPED_TRACE(std::to_string(low) + ".." + std::to_string(high) + " op " +
                                 std::to_string(static_cast<int>(op)) + " " + std::to_string(constant));
                    const auto filter = compare(op, Value::BIGINT(constant));
                    const bool may = query_engine::filter_may_match(
                        *filter, LogicalType::BIGINT, static_cast<double>(low), static_cast<double>(high));
                    // Never ruled out when a value passes; near the ends of
                    // the range the doubles are coarse and judge wider.
                    if (model(op, low, high, constant)) {
                        EXPECT_TRUE(may);
                    } else if (low > -(std::int64_t{1} << 52) && high < (std::int64_t{1} << 52)) {
                        EXPECT_FALSE(may);
                    }
                }
            }
        }
    }
}

TEST(scan_datafile_skips, bounds_rounded_to_doubles_still_cover_their_integers)
{
    // 2^53 + 1 is stored as 2^53; 2^63 - 1 as 2^63.
    const std::int64_t odd = (std::int64_t{1} << 53) + 1;
    const auto equal_odd = compare(ExpressionType::COMPARE_EQUAL, Value::BIGINT(odd));
    EXPECT_TRUE(query_engine::filter_may_match(*equal_odd, LogicalType::BIGINT, static_cast<double>(odd),
                                               static_cast<double>(odd)));
    const auto above = compare(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::BIGINT(max64));
    EXPECT_TRUE(query_engine::filter_may_match(*above, LogicalType::BIGINT, static_cast<double>(max64 - 5),
                                               static_cast<double>(max64)));
    const auto below = compare(ExpressionType::COMPARE_LESSTHANOREQUALTO, Value::BIGINT(min64));
    EXPECT_TRUE(query_engine::filter_may_match(*below, LogicalType::BIGINT, static_cast<double>(min64),
                                               static_cast<double>(min64 + 1)));
    // Far from the values, still ruled out.
    EXPECT_FALSE(query_engine::filter_may_match(*above, LogicalType::BIGINT, 0.0, 1e18));
}

TEST(scan_datafile_skips, what_cannot_be_judged_is_kept)
{
    const auto equal = compare(ExpressionType::COMPARE_EQUAL, Value::BIGINT(5));
    const auto not_equal = compare(ExpressionType::COMPARE_NOTEQUAL, Value::BIGINT(5));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(query_engine::filter_may_match(*equal, LogicalType::BIGINT, nan, 10.0));
    EXPECT_TRUE(query_engine::filter_may_match(*equal, LogicalType::BIGINT, 10.0, 0.0));
    EXPECT_TRUE(query_engine::filter_may_match(*not_equal, LogicalType::BIGINT, 5.0, 5.0));
    EXPECT_TRUE(query_engine::filter_may_match(*equal, LogicalType::DOUBLE, 10.0, 20.0));
    // A constant of another type than the column's.
    EXPECT_TRUE(query_engine::filter_may_match(*equal, LogicalType::INTEGER, 10.0, 20.0));
    const auto equal_int = compare(ExpressionType::COMPARE_EQUAL, Value::INTEGER(5));
    EXPECT_FALSE(query_engine::filter_may_match(*equal_int, LogicalType::INTEGER, 10.0, 20.0));
    const auto equal_unsigned = compare(ExpressionType::COMPARE_EQUAL, Value::UBIGINT(18446744073709551615ULL));
    EXPECT_TRUE(query_engine::filter_may_match(*equal_unsigned, LogicalType::UBIGINT, 1.8e19, 1.8446744073709552e19));
    EXPECT_FALSE(query_engine::filter_may_match(*equal_unsigned, LogicalType::UBIGINT, 0.0, 1e19));
}

TEST(scan_datafile_skips, a_between_is_ruled_out_by_either_side)
{
    duckdb::ConjunctionAndFilter between;
    between.child_filters.push_back(compare(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Value::BIGINT(10)));
    between.child_filters.push_back(compare(ExpressionType::COMPARE_LESSTHANOREQUALTO, Value::BIGINT(20)));
    const std::vector<std::tuple<double, double, bool>> cases = {{0, 9, false},  {0, 10, true},   {15, 16, true},
                                                                 {20, 30, true}, {21, 30, false}, {0, 100, true}};
    for (const auto& [low, high, may] : cases) {
        SCOPED_TRACE(low);
        EXPECT_EQ(query_engine::filter_may_match(between, LogicalType::BIGINT, low, high), may);
    }
}

TEST(scan_datafile_skips, kept_rows_and_blocks)
{
    const auto equal = compare(ExpressionType::COMPARE_EQUAL, Value::BIGINT(5000));
    // Datafiles of 3000 rows: values 0-999, 4000-5999 (holds 5000), NULLs
    // only, no record, and 5000 again; rows past the last range are kept.
    const std::vector<stored_value_range> ranges = {
        {0, 3000, 0, 999, true, false},      {3000, 6000, 4000, 5999, true, false},
        {6000, 9000, 0, 0, true, true},      {9000, 12000, 0, 0, false, false},
        {12000, 15000, 0, 999, true, false}, {15000, 18000, 5000, 5000, true, false},
    };
    const auto kept = query_engine::kept_rows(*equal, LogicalType::BIGINT, ranges);
    EXPECT_EQ(kept, (runs{{3000, 6000}, {9000, 12000}, {15000, max64}}));
    // Blocks of 2048 rows holding a kept row.
    EXPECT_EQ(query_engine::kept_block_runs(kept, 2048), (runs{{1, 3}, {4, 6}, {7, max64}}));
    // Every value passes: only the block wholly in the NULL datafile goes;
    // without it, nothing is ruled out and there is no plan at all.
    const auto positive = compare(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(-1));
    EXPECT_EQ(query_engine::kept_block_runs(query_engine::kept_rows(*positive, LogicalType::BIGINT, ranges), 2048),
              (runs{{0, 3}, {4, max64}}));
    auto without_nulls = ranges;
    without_nulls[2].all_null = false;
    without_nulls[2].max_value = 10;
    EXPECT_EQ(
        query_engine::kept_block_runs(query_engine::kept_rows(*positive, LogicalType::BIGINT, without_nulls), 2048),
        std::nullopt);
    // Ranges out of order are not judged.
    const std::vector<stored_value_range> disordered = {{3000, 6000, 0, 1, true, false}, {0, 3000, 0, 1, true, false}};
    EXPECT_EQ(query_engine::kept_rows(*equal, LogicalType::BIGINT, disordered), (runs{{0, max64}}));
    EXPECT_EQ(query_engine::intersect_rows(runs{{0, 10}, {20, 30}}, runs{{5, 25}, {28, max64}}),
              (runs{{5, 10}, {20, 25}, {28, 30}}));
}

} // namespace
