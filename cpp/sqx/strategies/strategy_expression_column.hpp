#pragma once

// The column of one expression item of a SELECT list: the source column
// itself for a bare reference, the score an index ordering left for a
// similarity call, else a computed column.

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/selection_entry.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// The item's column from its compiled value. BM25_SIMILARITY and
// MMR_SIMILARITY show the "_order_score_" column of the source of their
// first column under the item's alias (as a new column over the same
// scores, so the source keeps its own); without one they fail with
// sqx::syntax_error "Incorrect BM25 or MMR similarity query. It should be
// in form `ORDER BY BM25_SIMILARITY(column_name, 'text_value') DESC LIMIT
// K`". Errors are returned in the promise.
async::promise<std::shared_ptr<heimdall::column_view>>
make_expression_column(tensor_functor_expression::async_data value, const std::string& alias,
                       const std::vector<column_reference>& tensors, const table& t, const data_flow& flow);

// The same chained on the item's pending value; a failed value fails the
// column with the same exception.
async::promise<std::shared_ptr<heimdall::column_view>>
expression_column_of(async::promise<tensor_functor_expression::async_data> value, std::string alias,
                     std::vector<column_reference> tensors, table t, const data_flow& flow);

} // namespace sqx::impl
