#pragma once

// The parts of a compiled statement that a strategy of two stages runs one
// after the other. Pure functions of the statement; every part is a new
// statement holding copies of the clauses it keeps and the defaults of an
// absent clause for the rest.

#include "query_core/statement.hpp"

namespace sqx::impl {

// OFFSET or LIMIT set. The other clause markers are those of the context
// choice (strategy_selection.hpp).
bool has_row_window(const query_core::statement& s) noexcept;

// WHERE alone: an empty select list and every other clause absent.
query_core::statement filter_part(const query_core::statement& s);

// Everything but WHERE.
query_core::statement without_filter(const query_core::statement& s);

// The statement without ORDER BY, OFFSET and LIMIT: the select list, WHERE,
// SAMPLE BY, GROUP BY and UNGROUP BY as they are.
query_core::statement without_order_window(const query_core::statement& s);

// ORDER BY with its direction, OFFSET and LIMIT alone, with an empty select
// list.
query_core::statement order_window_part(const query_core::statement& s);

} // namespace sqx::impl
