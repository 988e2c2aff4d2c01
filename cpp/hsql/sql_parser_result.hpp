#pragma once

#include <cstdint>
#include <vector>

namespace hsql {

struct Expr;
struct SQLStatement;

// What one parse of a query text yields: the statements in text order, or
// the error message and its position. A failed parse holds no statements.
// Not shared between threads; owned by whoever made it.
class SQLParserResult {
public:
    SQLParserResult() = default;
    virtual ~SQLParserResult();

    SQLParserResult(const SQLParserResult&) = delete;
    SQLParserResult& operator=(const SQLParserResult&) = delete;

    // Takes ownership of `statement`.
    void add_statement(SQLStatement* statement);
    // Adds a parameter node (owned by a statement), keeping the list ordered by `int_value`.
    void add_parameter(Expr* parameter);
    // Marks the result invalid and keeps a copy of `message` with its 0-based position.
    void set_error(const char* message, std::int32_t line, std::int32_t column);
    // Hands the statements to the caller, who then owns them; the result keeps none.
    std::vector<SQLStatement*> release_statements() noexcept;

    std::vector<SQLStatement*> statements; // owned
    bool is_valid = false;
    char* error_message = nullptr; // owned; absent until an error is reported
    std::int32_t error_line = 0;
    std::int32_t error_column = 0;
    std::vector<Expr*> parameters; // not owned: the nodes belong to the statements
};

} // namespace hsql
