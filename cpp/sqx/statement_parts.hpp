#pragma once

// The parts of a compiled statement that a strategy of two stages runs one
// after the other, and the clause tests those strategies and the plan
// printer share. Pure functions of the statement; every part is a new
// statement holding copies of the clauses it keeps and the defaults of an
// absent clause for the rest.

#include "query_core/statement.hpp"

namespace sqx::impl {

// Which clauses a statement has.
namespace clauses {
bool filter(const query_core::statement& s) noexcept;
bool order_by(const query_core::statement& s) noexcept;
bool sample_by(const query_core::statement& s) noexcept;
bool group_by(const query_core::statement& s) noexcept;
bool ungroup_by(const query_core::statement& s) noexcept;
// OFFSET or LIMIT set.
bool row_window(const query_core::statement& s) noexcept;
} // namespace clauses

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
