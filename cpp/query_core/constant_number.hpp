#pragma once

#include <cstdint>

#include "query_core/expr.hpp"

namespace query_core {

// The number of a constant expression (LIMIT, OFFSET, statement options), as
// a signed 64-bit integer or a double: a float or integer literal, or one
// under any number of negations. The integer form truncates a float toward
// zero and saturates at the ends of the 64-bit range. A string literal fails
// with query_core::expr_error "Can't convert string to number.", a column
// with "Tensor should be on the left side of the expression", another unary
// operator with "Can't get value of the expression", a parameter with
// "A parameter can't stand for a constant number; write the number itself.",
// any other expression with "Expected a constant number.".
template <typename T>
T constant_number(const expr& e);

template <>
std::int64_t constant_number<std::int64_t>(const expr& e);
template <>
double constant_number<double>(const expr& e);

} // namespace query_core
