/*
 * Turns query text into a SELECT tree: a parse failure throws first, then, if parameters are
 * allowed, a subquery directly in FROM is searched for them in its select list.
 */
#include "sqx/flow/parse_query.hpp"

#include <string>

#include "hsql/sql_parser.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/strategy_flow_utilities.hpp"

namespace sqx::impl {

namespace {

bool nested_query_with_parameter(const hsql::SQLParserResult& result)
{
    if (result.statements.size() != 1 || result.statements.front()->kind != hsql::StatementKind::select) {
        return false;
    }
    // The cast is unchecked, so it relies on the kind test above.
    const auto& select = static_cast<const hsql::SelectStatement&>(*result.statements.front());
    if (select.from == nullptr || select.from->ref_kind != hsql::TableRefKind::subquery ||
        select.from->select == nullptr || select.from->select->select_list == nullptr) {
        return false;
    }
    for (const hsql::Expr* item : *select.from->select->select_list) {
        if (has_parameter(item)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::shared_ptr<hsql::SelectStatement> parse_query(std::string_view query, bool parameters_allowed)
{
    hsql::SQLParserResult result;
    hsql::SQLParser::parse(query, result);
    if (!result.is_valid) {
        // A null message becomes empty text, since appending a null pointer to a string is
        // undefined; column 7 then gives "Pos 7 - ".
        throw syntax_error("Pos " + std::to_string(result.error_column) + " - " +
                           (result.error_message != nullptr ? result.error_message : ""));
    }
    if (parameters_allowed && nested_query_with_parameter(result)) {
        throw syntax_error("Nested query with parameter not allowed.");
    }
    // Statements the nested check answers false for, non-SELECT ones included, also get here.
    return select_statement_from_parse_result(result);
}

} // namespace sqx::impl
