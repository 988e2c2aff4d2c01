/*
 * Works out which blocks a scan must read, from the minimum and maximum stored for runs of a
 * column's rows. The bounds are fetched as row ranges, each range is judged against a pushed
 * filter, and the surviving rows become ascending, disjoint runs. Runs from several filters are
 * intersected and at last rounded outward to whole blocks. Each step relies on the ascending order
 * left by the one before, and a filter that cannot be judged keeps its rows.
 */
#include "query_engine/pushdown/scan_datafile_skips.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"

namespace query_engine {

namespace {

using wide = __int128;
using row_runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Stands for an open end, in row runs and block runs alike.
constexpr std::int64_t no_end = std::numeric_limits<std::int64_t>::max();

// Only types whose values fit 64 bits are listed, since the constant is read through a 64-bit
// integer; a HUGEINT column is therefore not judged.
bool is_signed_integer(duckdb::LogicalTypeId id)
{
    switch (id) {
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT: return true;
    default: return false;
    }
}

bool is_unsigned_integer(duckdb::LogicalTypeId id)
{
    switch (id) {
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT: return true;
    default: return false;
    }
}

// A double bound as an integer no nearer the middle than the bound itself:
// rounded down for a low bound, up for a high one. Beyond the 64-bit range
// it is clamped to just past it, which no constant reaches.
wide outward(double bound, bool low)
{
    // The limit is 2^65, outside both the signed and the unsigned 64-bit range yet well within
    // `wide`. Clamping comes before the cast because converting an infinite double to an integer
    // is undefined.
    constexpr double limit = 18446744073709551616.0 * 2.0;
    if (bound <= -limit) {
        return -static_cast<wide>(limit);
    }
    if (bound >= limit) {
        return static_cast<wide>(limit);
    }
    return static_cast<wide>(low ? std::floor(bound) : std::ceil(bound));
}

bool comparison_may_match(const duckdb::ConstantFilter& filter, const duckdb::LogicalType& type, wide low, wide high)
{
    const auto& constant = filter.constant;
    // A constant of another type is not converted; the rows are simply kept.
    if (constant.IsNull() || constant.type().id() != type.id()) {
        return true;
    }
    // 128 bits hold every BIGINT and every UBIGINT, so both kinds compare without wrapping or sign
    // trouble.
    wide value = 0;
    if (is_signed_integer(type.id())) {
        value = constant.GetValue<std::int64_t>();
    } else if (is_unsigned_integer(type.id())) {
        value = constant.GetValue<std::uint64_t>();
    } else {
        return true;
    }
    // Each case asks whether some value in [low, high] could pass. With bounds [10, 20], `< 10` is
    // ruled out because low is not below 10, while `<= 10` may still match.
    switch (filter.comparison_type) {
    case duckdb::ExpressionType::COMPARE_EQUAL: return low <= value && value <= high;
    case duckdb::ExpressionType::COMPARE_LESSTHAN: return low < value;
    case duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO: return low <= value;
    case duckdb::ExpressionType::COMPARE_GREATERTHAN: return high > value;
    case duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO: return high >= value;
    default: return true;
    }
}

// For `>= 10 AND < 20` with bounds [30, 40], the first part may match but the second cannot, so
// the whole is ruled out. Other filter kinds, such as an IN list, count as a possible match.
bool may_match(const duckdb::TableFilter& filter, const duckdb::LogicalType& type, wide low, wide high)
{
    switch (filter.filter_type) {
    case duckdb::TableFilterType::CONSTANT_COMPARISON:
        return comparison_may_match(filter.Cast<duckdb::ConstantFilter>(), type, low, high);
    case duckdb::TableFilterType::CONJUNCTION_AND:
        // A row passes only when it passes every part.
        for (const auto& child : filter.Cast<duckdb::ConjunctionAndFilter>().child_filters) {
            if (!may_match(*child, type, low, high)) {
                return false;
            }
        }
        return true;
    default: return true;
    }
}

} // namespace

void keep_run(std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t first, std::int64_t end)
{
    if (first >= end) {
        return;
    }
    // Only the last run is looked at, so callers must add runs in ascending order of `first`.
    if (!runs.empty() && runs.back().second >= first) {
        // The new run may end inside the last one: adding [5, 8) to [0, 10) must leave the end at
        // 10.
        runs.back().second = std::max(runs.back().second, end);
        return;
    }
    runs.emplace_back(first, end);
}

std::optional<std::vector<stored_value_range>> stored_value_ranges(const heimdall::column_view& column)
{
    const auto* stored = dynamic_cast<const morvenic::column_view*>(&column);
    if (stored == nullptr) {
        return std::nullopt;
    }
    // The owner is held in a local until the function returns, so it outlives the reading of its
    // records.
    const auto owner = stored->lock_container();
    if (!owner) {
        return std::nullopt;
    }
    const auto ranges = owner->column_value_ranges(stored->name());
    if (!ranges) {
        return std::nullopt;
    }
    constexpr auto limit = static_cast<std::uint64_t>(no_end);
    std::vector<stored_value_range> out;
    out.reserve(ranges->size());
    for (const auto& r : *ranges) {
        // Positions are unsigned in the records and signed here. One that does not fit gives up
        // the whole column, because leaving out a single range would misstate the rest.
        if (r.first > limit || r.end > limit) {
            return std::nullopt;
        }
        out.push_back({static_cast<std::int64_t>(r.first), static_cast<std::int64_t>(r.end), r.min_value, r.max_value,
                       r.known, r.all_null});
    }
    return out;
}

bool filter_may_match(const duckdb::TableFilter& filter, const duckdb::LogicalType& type, double min_value,
                      double max_value)
{
    if (!is_signed_integer(type.id()) && !is_unsigned_integer(type.id())) {
        return true;
    }
    // NaN needs its own test, since every ordered comparison with it is false and `min_value >
    // max_value` would let it through.
    if (std::isnan(min_value) || std::isnan(max_value) || min_value > max_value) {
        return true;
    }
    // A stored bound from 2^53 on may be an integer rounded to the nearest
    // double: one unit in the last place outward covers the integer it
    // stands for. Nearer zero every integer is a double of its own.
    constexpr double exact = 9007199254740992.0;
    const double low =
        min_value > -exact ? min_value : std::nextafter(min_value, -std::numeric_limits<double>::infinity());
    const double high =
        max_value < exact ? max_value : std::nextafter(max_value, std::numeric_limits<double>::infinity());
    return may_match(filter, type, outward(low, true), outward(high, false));
}

row_runs kept_rows(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                   const std::vector<stored_value_range>& ranges)
{
    row_runs kept;
    // `cursor` is the end of the rows handled so far; a range starting beyond it leaves a gap,
    // which is kept.
    std::int64_t cursor = 0;
    for (const auto& range : ranges) {
        if (range.first < cursor || range.end < range.first) {
            // Out of order: judge nothing.
            return {{0, no_end}};
        }
        // Rows no range names are read.
        keep_run(kept, cursor, range.first);
        // No comparison holds for NULL.
        const bool skipped =
            range.known && (range.all_null || !filter_may_match(filter, type, range.min_value, range.max_value));
        if (!skipped) {
            keep_run(kept, range.first, range.end);
        }
        cursor = range.end;
    }
    // Rows after the last range are kept. If [0, 100) is skipped and [100, 200) kept, this joins
    // the latter into one run from 100 to `no_end`.
    keep_run(kept, cursor, no_end);
    return kept;
}

// Walks both lists once and needs each to be ascending and disjoint. For {[0, 10), [20, 30)} and
// {[5, 25)} it yields [5, 10) and [20, 25).
row_runs intersect_rows(const row_runs& a, const row_runs& b)
{
    row_runs out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto first = std::max(a[i].first, b[j].first);
        const auto end = std::min(a[i].second, b[j].second);
        // Runs that do not overlap give `first >= end`, which `keep_run` ignores.
        keep_run(out, first, end);
        // The run that ends first can meet nothing further in the other list, so it is the one to
        // leave behind.
        if (a[i].second < b[j].second) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// `block_rows` must be above zero. An empty `kept` gives an empty list, meaning no block is read,
// which differs from `nullopt`, meaning none is skipped.
std::optional<block_runs> kept_block_runs(const row_runs& kept, std::int64_t block_rows)
{
    block_runs blocks;
    for (const auto& [first, end] : kept) {
        const auto first_block = first / block_rows;
        // The end rounds up so that a partly kept block is read whole: with 100 rows a block,
        // [150, 250) becomes blocks [1, 3). `no_end` is passed on undivided, so the test below can
        // recognise an open run.
        const auto end_block = end == no_end ? no_end : end / block_rows + (end % block_rows != 0 ? 1 : 0);
        // Two separate row runs can share a block; `keep_run` merges them so that no block is
        // listed twice.
        keep_run(blocks, first_block, end_block);
    }
    if (blocks.size() == 1 && blocks.front().first == 0 && blocks.front().second == no_end) {
        return std::nullopt;
    }
    return blocks;
}

} // namespace query_engine
