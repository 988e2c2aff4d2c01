#pragma once

// State that the scanner and the grammar of one parse share, reached by both
// through the scanner's extra pointer. One per parse, on the parsing thread.

#include <cstdint>
#include <string>
#include <vector>

namespace hsql {

struct Expr;

namespace impl {

struct scan_state {
    // Where the text matched last ended (0-based line and byte column).
    std::int32_t line = 0;
    std::int32_t column = 0;
    // Bytes consumed in all, and since the grammar last closed a statement.
    std::int64_t total_column = 0;
    std::int64_t string_length = 0;
    // The '?' nodes in the order they were read, across statements. The
    // nodes belong to the tree being built; this list only points at them.
    std::vector<Expr*> parameters;
    // What the scanner refused last (an integer out of range, a stray byte,
    // an open string); the parser's syntax error carries it.
    std::string lexer_message;
};

} // namespace impl
} // namespace hsql
