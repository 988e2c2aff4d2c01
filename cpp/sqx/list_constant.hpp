#pragma once

#include "nd/array.hpp"
#include "query_core/expr.hpp"

namespace sqx::impl::parsing_helpers {

// A list of literals as one array constant: integers give int64, numbers
// with a float among them float64, booleans bool, strings a str array. An
// element that is not a literal, or a mix of strings and numbers, throws
// sqx::parser_error "Array literal must hold literals of one kind.".
nd::array list_to_array(const query_core::list_expr& list);

} // namespace sqx::impl::parsing_helpers
