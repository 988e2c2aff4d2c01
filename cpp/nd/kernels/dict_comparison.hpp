#pragma once

// Comparisons of dictionary arrays. Two dictionary arrays of one shape
// evaluate to a bool array of that shape, element i being the predicate of
// left element i and right element i. A dictionary is never compared at once
// into a bool value, and a comparison of a dictionary array with one
// dictionary has no values: both refuse with nd::non_numeric_dtype "Dtype
// object is not numeric.".

#include "nd/values/array.hpp"

namespace nd {
class dict;
}

namespace nd::impl {

// Materialises both operands as dictionary arrays (left first) and applies
// `predicate` pairwise. Operands whose materialised element counts differ
// (ragged rows of different lengths) throw nd::invalid_operation "Can't
// apply operation on arrays with different shapes.".
nd::array eval_dict_comparison(const nd::array& left, const nd::array& right, bool (*predicate)(nd::dict, nd::dict));

// Materialises the array operand (its failures come first), then refuses.
[[noreturn]] void eval_dict_scalar_comparison(const nd::array& array_operand);

[[noreturn]] void throw_dict_not_numeric();

} // namespace nd::impl
