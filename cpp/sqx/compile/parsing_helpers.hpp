#pragma once

#include <cstdint>
#include <utility>

#include "hsql/expr.hpp"
#include "hsql/select_statement.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl::parsing_helpers {

// The compiled form of a parse-tree expression (possibly null: the empty
// expression). The parse tree is only read. Constructs the language does not
// support are refused with sqx::parser_error ("NULL is not supported.",
// "SELECT is not supported.", ...), and no partial tree is built; a subquery
// as the value list of IN is refused like every other subquery. A tree nested
// deeper than `max_expression_depth` levels is refused with
// sqx::parser_error before any of it is compiled.
inline constexpr std::int32_t max_expression_depth = 1000;
query_core::expr convert_expr(const hsql::Expr* node);

// (offset, limit) of a LIMIT clause (possibly null): 0 and INT64_MAX where
// absent; present values are evaluated as constant numbers, the offset
// first, and their errors (query_core::expr_error) propagate.
std::pair<std::int64_t, std::int64_t> limit_and_offset(const hsql::LimitClause* clause);

// The position in the context's columns of the column an expression names:
// a column reference (its name; the table qualifier is not compared) or
// SAMPLE_INFO(column). A name no column carries is refused with
// sqx::tensor_does_not_exist, so the position can always be indexed with.
// Other expressions are refused with sqx::parser_error.
std::int32_t find_column(const query_core::expr& e, const parsing_context& context);

// As find_column, among the SAMPLE_INFO columns only.
std::int32_t find_sample_info_column(const query_core::expr& e, const parsing_context& context);

} // namespace sqx::impl::parsing_helpers
