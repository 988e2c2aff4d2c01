#pragma once

// Three small pieces the query entry, the data flow and the result
// materialisation share.

#include <cstdint>

#include "hsql/expr.hpp"
#include "morvenic_core/batch.hpp"

namespace sqx::impl {

// A batch of one unnamed column that carries only a row count: n missing
// uint8 values, no data. Expressions run over it when there is no column to
// read.
morvenic_core::batch make_row_count_batch(std::uint32_t n);

// Whether the tree under the node holds a parameter placeholder, through
// its operands and lists (not its pairs or subqueries); false for a missing
// node. Iterative, so that a deep tree cannot exhaust the stack.
bool has_parameter(const hsql::Expr* node);

// Makes the process-wide query counter on the first call; later calls, from
// any thread and in a forked child, return at once.
void ensure_query_counter();

} // namespace sqx::impl
