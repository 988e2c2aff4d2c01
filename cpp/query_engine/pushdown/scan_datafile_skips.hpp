#pragma once

// Blocks of a scan that the stored bounds of their datafiles rule out. A
// comparison of an integer column with a constant, pushed to the scan, can
// hold for no row of a datafile whose stored minimum and maximum lie wholly
// on the wrong side of the constant, nor for a datafile of NULLs only; the
// scan then skips every block whose rows all lie in such datafiles, without
// reading them. The scan still applies the filter to the blocks it reads.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "duckdb/common/types.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "heimdall/column_view.hpp"

namespace query_engine {

// Row positions [first, end) whose values the stored records bound.
struct stored_value_range {
    std::int64_t first = 0;
    std::int64_t end = 0;
    double min_value = 0.0;
    double max_value = 0.0;
    // False when no record vouches for these rows: they are always read.
    bool known = false;
    bool all_null = false;
};

// The stored ranges of a column that keeps its own datafiles, in row order;
// none for any other column, or when its records cannot vouch for its
// values (uncommitted changes, rewritten rows).
std::optional<std::vector<stored_value_range>> stored_value_ranges(const heimdall::column_view& column);

// Half-open runs [first, end) of block numbers, ascending and disjoint.
using block_runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Adds [first, end) after the last of ascending runs, joined to it when the
// two touch or overlap; an empty range adds nothing.
void keep_run(std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t first, std::int64_t end);

// Whether a row whose value lies within the stored bounds [min_value,
// max_value] of a column of this integer type may pass the filter; true for
// every filter, type or bound this cannot judge. The stored bounds are
// doubles; from 2^53 on they are widened by one unit in the last place
// before they are compared with the constant.
bool filter_may_match(const duckdb::TableFilter& filter, const duckdb::LogicalType& type, double min_value,
                      double max_value);

// The rows of the ranges the filter may keep, as ascending, disjoint runs of
// row positions; rows at or past the last range's end are kept.
std::vector<std::pair<std::int64_t, std::int64_t>> kept_rows(const duckdb::TableFilter& filter,
                                                             const duckdb::LogicalType& type,
                                                             const std::vector<stored_value_range>& ranges);

// The rows both lists keep.
std::vector<std::pair<std::int64_t, std::int64_t>>
intersect_rows(const std::vector<std::pair<std::int64_t, std::int64_t>>& a,
               const std::vector<std::pair<std::int64_t, std::int64_t>>& b);

// The blocks of `block_rows` rows holding a kept row; none when that is
// every block (nothing to skip). The last run reaches past any scan's end.
std::optional<block_runs> kept_block_runs(const std::vector<std::pair<std::int64_t, std::int64_t>>& kept,
                                          std::int64_t block_rows);

} // namespace query_engine
