#pragma once

// Elementwise comparisons of arrays into bool arrays.
//
// The operands are compared in their common dtype (nd::binary_result_dtype),
// except that uint64 against a signed integer is compared exactly rather
// than through float64. Two scalars, or a scalar and a one-element array,
// are compared at once into a bool scalar; everything else is a lazy bool
// array of the operands' shape, compared when read, iterated or evaluated.
// A null left operand is returned as it is; a null right operand gives a
// null bool value.
//
// Strings: nd::equal and nd::not_equal compare two string operands element
// by element (an array against one string compares every element with it);
// a string against any other dtype throws nd::non_comparable_dtype naming
// that dtype. Ordering strings, dictionaries or bytes throws
// nd::non_numeric_dtype; equality of bytes nd::non_comparable_dtype "bytes".
// Dictionary arrays compare for (in)equality by their JSON forms, as
// nd/dict_comparison.hpp describes.
// A null (empty) array on either side throws nd::invalid_operation "Null
// array"; an unknown common dtype nd::unknown_dtype.

#include <string_view>

#include "nd/values/array.hpp"

namespace nd {

array equal(array left, array right);
array not_equal(array left, array right);
array less(array left, array right);
array less_equal(array left, array right);
array greater(array left, array right);
array greater_equal(array left, array right);

// The elementwise comparison of two operands read as T by `fn` (left
// element first) into a bool result; shapes as nd::make_binary_kernel.
// Instances for the fourteen numeric element types and nd::dict.
template <typename T>
array make_binary_predicate(array left, array right, bool (*fn)(T, T));

} // namespace nd
