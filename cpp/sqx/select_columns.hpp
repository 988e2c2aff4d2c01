#pragma once

// The selection stage of a statement: its SELECT list applied to the table
// of every parameter row, one result view per row.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "icm/vector.hpp"
#include "nd/array.hpp"
#include "query_core/statement.hpp"
#include "sqx/cache_limits.hpp"
#include "sqx/parsing_context.hpp"
#include "sqx/selection_entry.hpp"
#include "sqx/table.hpp"

namespace sqx::impl {

// What the plan stage hands the selection stage.
struct selection_input {
    // Keeps the parsed statements alive while items compile.
    std::shared_ptr<hsql::SelectStatement> owner;
    sqx::options options;
    query_core::statement statement;
    cache_limits limits;
    // One row per parameter set; null for none.
    nd::array parameters;
};

// (alias, name): what a SELECT item occupies. A star is ("", "*"), a named
// item ("", its name), an unnamed item the (alias, name) of the one column it
// reads; an unnamed item reading no column or several is refused with
// sqx::parser_error "SELECT tensor expression containing more than one
// tensor should be aliased.".
std::pair<std::string, std::string> selection_entry_key(const selection_entry& entry);

// The result column order of one row: every item in list order, a star
// standing for every source column (aliases ascending, each view's column
// order) except "_order_score_", a column whose name an expression item
// takes, and a column whose (alias, name) an item occupies. A star entry
// is paired with its source column, an expression entry with null.
std::vector<std::pair<std::shared_ptr<heimdall::column_view>, const selection_entry*>> order_result_columns(
    const std::vector<selection_entry>& entries, const table& t);

// The caches are given back first; then for every row the items are
// compiled against that row's table, the list is checked ("Multiple stars
// are not allowed in the selection list.", "Multiple expressions for tensor
// '{alias}.{name}' are not allowed in the selection list.") and the result
// view built: a chained dataset over one source, a multiple-chained dataset
// over several. Zero parameter rows give no views.
async::promise<std::vector<std::shared_ptr<heimdall::dataset_view>>> select_columns(const selection_input& input,
                                                                                   icm::vector<table> per_row);

// The view of one row's finished columns over its table.
std::shared_ptr<heimdall::dataset_view> build_result_view(const table& t,
                                                         std::vector<std::shared_ptr<heimdall::column_view>> columns);

} // namespace sqx::impl
