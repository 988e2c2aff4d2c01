#pragma once

// WHERE first, then the rest: a statement whose WHERE comes with ORDER BY,
// SAMPLE BY, GROUP BY or UNGROUP BY that no index context serves evaluates
// its WHERE once over all rows into one row bit vector per parameter set,
// restricts the table to each set's matching rows and runs the rest of the
// statement over them through the context choice again, with that set's
// parameter row. Writes no context line of its own; the rest runs write
// theirs.

#include <vector>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// One output table per parameter set, in parameter order.
async::promise<icm::vector<table>> run_filter_first(const query_core::statement& s, const parsing_context& ctx,
                                                    const table& t, const data_flow& flow);

} // namespace sqx::impl
