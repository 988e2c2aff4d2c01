#pragma once

// Elementwise arithmetic of arrays: lazy two-operand kernels between arrays
// and scalars of every numeric dtype.
//
// An operator promotes the operands' dtypes through nd::binary_result_dtype
// (true division further through nd::division_result_dtype) and hands both
// operands to nd::make_binary_kernel for the element type of that dtype. Two
// scalars, or a scalar and a one-element array, are combined at once into an
// inline scalar; everything else is a lazy array whose elements are computed
// when they are read, iterated, sub-scripted or evaluated. Results share their
// operands; nothing is copied. A null operand gives the left operand back.
//
// The result dtype str, object or bytes throws nd::non_numeric_dtype; unknown
// throws nd::unknown_dtype (nd::divide: nd::non_numeric_dtype "unknown"). An
// integer sum, difference or product that does not fit the result dtype
// throws nd::integer_overflow when the element is computed.

#include <cstdint>

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

// "Integer overflow in {addition|subtraction|multiplication} of {dtype}:
// {left} {+|-|*} {right}".
BASE_EXCEPTION_CLASS(integer_overflow, exception);

array add(array left, array right);
array subtract(array left, array right);
array multiply(array left, array right);
// True division: integers divide as floats; a zero divisor gives an infinity
// or NaN.
array divide(array left, array right);
// The remainder with the dividend's sign; a zero divisor element throws
// nd::division_by_zero when that element is computed.
array mod(array left, array right);

// The dtype of a true division of operands promoted to `promoted`: float16
// for bool and the 8- and 16-bit integers, float32 for the 32-bit types,
// float64 for the 64-bit ones and int128, the 16-bit floats unchanged.
// str, object, bytes and unknown throw nd::non_numeric_dtype with the name.
dtype division_result_dtype(dtype promoted);

// The elementwise combination of two operands computed in T by `op`, whose
// first argument is always the left operand's element. Both operands are
// moved in. Two arrays of different shapes throw nd::invalid_operation
// "Can't apply operation on arrays with different shapes.". Instances for
// the fourteen numeric element types.
template <typename T>
array make_binary_kernel(array left, array right, T (*op)(T, T));

} // namespace nd
