#pragma once

#include <string>

#include "query_core/expr.hpp"

namespace query_core {

// An expression written back as query text, as EXPLAIN and the compiler's
// messages show it. Each kind has one fixed form; no parentheses are added
// (only IN has its own, around its right side) and names, keys and strings
// are written as stored; an omitted slice part is written as nothing. Throws query_core::exception "Unknown expression
// type: {}" for the empty expression and "Unknown unary/binary/ternary
// operator type: {}" for operator codes outside the enumerations; an array
// constant of dtype str, object or bytes throws nd::non_numeric_dtype.
std::string expr_to_text(const expr& e);

// The text of a key subscript alone: "{}['{}']".
std::string key_subscript_to_text(const key_expr& e);

} // namespace query_core
