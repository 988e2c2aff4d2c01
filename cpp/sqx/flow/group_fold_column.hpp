#pragma once

// The column of a grouped SELECT item that reduces its group (AMIN, AMAX,
// SUM or AVG of one plain numeric column, or its size SHAPE(c)[0], under
// GROUP BY). Its reads answer
// from the folds of every group, computed once in one pass over the stored
// column's values and shared by every such item of the same grouping: the
// query's aggregates over one column read it once, all of them share one
// map from row to group, and reading the result's rows never gathers a
// group again.
//
// Everything but the values is the general computed column's: name, type,
// shapes, metadata, bytes and index answers come from it, and it serves the
// values too whenever the one-pass folds do not apply (the grouped rows are
// not a plain selection of a column holding one number per row, a row is
// missing, the selection is sparse, the dtype is bool or a 16-bit float).

#include <memory>

#include "heimdall/column_view.hpp"
#include "query_core/expr.hpp"

namespace sqx::impl {

// `general` itself unless `item` is one of the four reductions of a column
// and `source`, the one column it reads, is a group column (or SHAPE(c)[0]
// and `source` the shapes of a group column); then the
// column that answers its values from the shared folds and everything else
// from `general`.
std::shared_ptr<heimdall::column_view> with_group_folds(std::shared_ptr<heimdall::column_view> general,
                                                        const query_core::expr& item,
                                                        const std::shared_ptr<heimdall::column_view>& source);

} // namespace sqx::impl
