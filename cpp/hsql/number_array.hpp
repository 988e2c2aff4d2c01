#pragma once

// ARRAY literals of plain numbers, read by the scanner in one match.
//
// A vector literal of a few hundred numbers would otherwise be some thousand
// tokens and several thousand reductions of the grammar. The scanner matches
// ARRAY [ n, -n, ... ] whole when every element is a number with at most one
// minus sign, and hands the grammar the node the element rules would have
// built: an array node whose list holds, per element, the integer or float
// literal, under a negation where a minus sign was written.

#include <cstddef>

#include "hsql/expr.hpp"

namespace hsql::impl {

// The array node of a text the scanner matched as such a literal, or nullptr
// where the tokens of the text would read otherwise (an integer out of range,
// a minus sign joined to 9223372036854775808, which is one token of its own):
// the scanner then reads the text token by token and reports what it finds.
// Throws std::bad_alloc when out of memory; nothing is left allocated then.
Expr* number_array(const char* text, std::size_t length);

} // namespace hsql::impl
