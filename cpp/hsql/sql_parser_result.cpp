#include "hsql/sql_parser_result.hpp"

#include <algorithm>

#include "hsql/expr.hpp"
#include "hsql/statement.hpp"
#include "hsql/text.hpp"

namespace hsql {

SQLParserResult::~SQLParserResult()
{
    for (SQLStatement* statement : statements) {
        delete statement;
    }
    statements.clear();
    free_text(error_message);
    error_message = nullptr;
    error_line = -1;
    error_column = -1;
    parameters.clear();
}

void SQLParserResult::add_statement(SQLStatement* statement)
{
    statements.push_back(statement);
}

void SQLParserResult::add_parameter(Expr* parameter)
{
    // Parameters arrive in order as a rule, so this is an append; an
    // out-of-order one is placed after every parameter of an equal number.
    const auto at = std::upper_bound(parameters.begin(), parameters.end(), parameter,
                                     [](const Expr* a, const Expr* b) { return a->int_value < b->int_value; });
    parameters.insert(at, parameter);
}

void SQLParserResult::set_error(const char* message, std::int32_t line, std::int32_t column)
{
    is_valid = false;
    char* copy = copy_text(message);
    free_text(error_message);
    error_message = copy;
    error_line = line;
    error_column = column;
}

std::vector<SQLStatement*> SQLParserResult::release_statements() noexcept
{
    std::vector<SQLStatement*> taken;
    taken.swap(statements);
    return taken;
}

} // namespace hsql
