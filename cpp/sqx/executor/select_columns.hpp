#pragma once

// The selection stage of a statement: its SELECT list applied to the table
// of every parameter row, one result view per row.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/executor/cache_limits.hpp"
#include "sqx/strategies/selection_entry.hpp"

namespace sqx::impl {

// What the plan stage hands the selection stage.
struct selection_input {
    // Keeps the parsed statements alive while items compile.
    std::shared_ptr<hsql::SelectStatement> owner;
    sqx::options options;
    // Shared with the output step of the same run.
    std::shared_ptr<const query_core::statement> statement;
    cache_limits limits;
    // One row per parameter set; null for none.
    nd::array parameters;
    // The cancel flag of the run the selection is a stage of: no row's
    // items start once it is set. Null outside a run.
    std::shared_ptr<const std::atomic<bool>> run_cancelled;
};

// The caches are given back first; then for every row the items are
// compiled against that row's table, the list is checked, its result
// columns paired with the items (star columns stay lazy views of the source
// columns) and the result view built over the row's sources. Zero parameter
// rows give no views; fewer tables than parameter rows is refused with
// sqx::exception.
async::promise<std::vector<std::shared_ptr<heimdall::dataset_view>>> select_columns(const selection_input& input,
                                                                                    icm::vector<table> per_row);

} // namespace sqx::impl
