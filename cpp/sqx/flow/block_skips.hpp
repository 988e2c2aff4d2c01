#pragma once

// The rows a WHERE may select, judged by the bounds of the blocks of the
// values of the integer columns it compares with constants: a block whose
// lowest and highest value rule a comparison out holds no row the WHERE
// keeps, and is neither read nor evaluated. The columns keep those bounds
// for the rows they show (see `heimdall::column_view::block_value_bounds`);
// a column without them, and every row no block names, is kept.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "heimdall/dataset_view.hpp"
#include "morvenic_core/block_value_bounds.hpp"
#include "query_core/expr.hpp"

namespace sqx::impl {

// Ascending, disjoint runs [first, end) of rows.
using row_runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// One comparison of a column with integer constants that bounds can judge:
// `=`, `<`, `<=`, `>`, `>=`, BETWEEN (two values) and IN (any number).
struct bounded_comparison {
    enum class kind : std::uint8_t { equal, less, less_equal, greater, greater_equal, between, in };
    kind op = kind::equal;
    std::vector<std::int64_t> values;
};

// Whether a row whose value lies within the bounds [low, high] of a column
// of integers of `dtype` may pass the comparison: true for a bound of
// another kind (floats) or a constant the dtype cannot hold, whose
// comparison the query narrows on its own terms.
bool bounds_may_pass(const bounded_comparison& comparison, nd::dtype dtype, const morvenic_core::stored_bound& low,
                     const morvenic_core::stored_bound& high);

// The rows below `rows` that the comparison may keep, by the blocks.
row_runs rows_kept_by_blocks(const bounded_comparison& comparison, const morvenic_core::stored_value_bounds& bounds,
                             std::int64_t rows);

// The rows in both lists.
row_runs intersect_runs(const row_runs& a, const row_runs& b);

// The rows below `rows` of `view` that `where` may select: the rows that
// every conjunct of its top-level AND that compares a column of the view
// with integer constants may keep by that column's block bounds. Nothing
// when no conjunct is judged so. Asks the columns for their bounds, which
// may compute them on this thread the first time.
std::optional<row_runs> rows_kept_by_block_bounds(const query_core::expr& where, heimdall::dataset_view& view,
                                                  std::int64_t rows);

} // namespace sqx::impl
