#pragma once

#include <memory>
#include <string_view>

#include "hsql/select_statement.hpp"
#include "hsql/sql_parser_result.hpp"

namespace sqx::impl {

// The one SELECT statement of a valid parse, taken out of `result` (which
// then holds no statements). Throws sqx::parser_error "Empty query
// statements.", "Multiple query statements are not supported in SQX." or
// "Query statement is not SELECT.".
std::shared_ptr<hsql::SelectStatement> select_statement_from_parse_result(hsql::SQLParserResult& result);

// Parses `query` into its one SELECT statement. A text that does not parse
// throws sqx::syntax_error "Pos {column} - {message}" (the column 0-based
// within the error's line). With `parameters_allowed`, a FROM subquery whose
// select list holds a parameter throws sqx::syntax_error "Nested query with
// parameter not allowed.". Statement-shape errors are those of
// `select_statement_from_parse_result`.
std::shared_ptr<hsql::SelectStatement> parse_query(std::string_view query, bool parameters_allowed);

} // namespace sqx::impl
