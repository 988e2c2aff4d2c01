#pragma once

// Blocks of a scan that the bounds of their rows' values rule out. A
// datafile never changes once written, so the lowest and highest value of
// each block of its rows, computed the first time a scan asks for them,
// hold for every later scan (see `morvenic::impl::stored_value_bounds`): a
// pushed comparison, range or IN list of a numeric column then skips every
// block whose bounds it excludes, without reading it. Bounds are compared as
// the engine compares values: NaN equal to itself and above every other
// number, -0.0 equal to 0.0, and NULL (which no stored number of these
// columns holds) passing no comparison. The scan still applies the filter
// to the blocks it reads.

#include <cstdint>
#include <utility>
#include <vector>

#include "duckdb/common/types.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "morvenic/column/stored_row_table.hpp"

namespace query_engine {

// Whether the stored values of this dtype are the values of a column of
// this engine type, as they are (and so the bounds of one are the other's).
bool bounds_serve_type(nd::dtype dtype, const duckdb::LogicalType& type);

// Whether a row whose value lies within [low, high] (bounds of a column of
// this engine type) may pass the filter; true for every filter, type or
// constant this cannot judge.
bool bounds_may_match(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                      const morvenic::impl::stored_bound& low, const morvenic::impl::stored_bound& high);

// The rows of the blocks the filter may keep, as ascending, disjoint runs of
// row positions; rows no block names, and every row from the last block's
// end on, are kept.
std::vector<std::pair<std::int64_t, std::int64_t>>
kept_rows_by_bounds(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                    const std::vector<morvenic::impl::stored_block_bounds>& blocks);

// The same for all the blocks of a table's rows. When they ascend (see
// `morvenic::impl::blocks_ascend`), a comparison, an AND of comparisons or
// an IN list whose constants are of the blocks' alternative finds its
// blocks by binary search, so that a point query does not judge every
// block of a large table; the rows kept are the same.
std::vector<std::pair<std::int64_t, std::int64_t>>
kept_rows_by_bounds(const duckdb::TableFilter& filter, const duckdb::LogicalType& type,
                    const morvenic::impl::stored_value_bounds& bounds);

} // namespace query_engine
