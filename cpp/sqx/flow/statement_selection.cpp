/*
 * Makes sure a parse holds exactly one statement, then takes it out of the parser result and
 * passes it on under shared ownership.
 */
#include <vector>

#include "hsql/statement.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/parse_query.hpp"

namespace sqx::impl {

std::shared_ptr<hsql::SelectStatement> select_statement_from_parse_result(hsql::SQLParserResult& result)
{
    if (result.statements.empty()) {
        throw parser_error("Empty query statements.");
    }
    if (result.statements.size() > 1) {
        throw parser_error("Multiple query statements are not supported in SQX.");
    }
    // Owned from here on, so a statement of another kind is deleted when the throw unwinds.
    std::unique_ptr<hsql::SQLStatement> statement(result.release_statements().front());
    if (statement->kind != hsql::StatementKind::select) {
        throw parser_error("Query statement is not SELECT.");
    }
    return std::shared_ptr<hsql::SelectStatement>(static_cast<hsql::SelectStatement*>(statement.release()));
}

} // namespace sqx::impl
