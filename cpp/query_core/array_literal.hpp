#pragma once

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/expr.hpp"

namespace sqx::impl {

// An array constructor ARRAY[...] as one constant: no elements give an empty
// float32 array, a first element that is a string the string conversion,
// anything else the numeric one.
nd::array array_literal_to_array(const query_core::list_expr& list);

// Every element a string literal: a one-dimensional str array of them in
// order. Else query_core::expr_error naming the first offending element.
nd::array string_array_literal_to_array(const query_core::list_expr& list);

// Numeric literals (possibly negated) as a one-dimensional float32 array;
// elements that are themselves constructors give a nested array (of one
// shape when the inner arrays agree, of dynamic shape otherwise). Else
// query_core::expr_error naming the first offending element.
nd::array numeric_array_literal_to_array(const query_core::list_expr& list);

// The values of a constructor of numeric literals (possibly negated) whose
// first element is not itself a constructor, as the one-dimensional
// conversion above gives them, with its errors.
icm::vector<float> numeric_array_literal_values(const query_core::list_expr& list);

} // namespace sqx::impl
