#pragma once

#include "nd/values/array.hpp"

namespace nd {

// The elementwise absolute value, lazily. bool and the unsigned dtypes give
// the array itself; the most negative integer, whose absolute value does
// not fit, throws nd::integer_overflow "Integer overflow in ABS of {dtype}:
// ABS({value})" when it is computed. str, object and bytes throw nd::non_numeric_dtype, codes above
// int128 nd::unknown_dtype.
array abs(array a);

// The elementwise square root, lazily, in the dtype that division gives:
// float16 for bool, uint8, uint16, int8 and int16; float32 for uint32, int32
// and float32; float64 for uint64, int64, int128 and float64; bfloat16 and
// float16 keep theirs. The operand is cast to that dtype first. str, object,
// bytes and unknown throw nd::non_numeric_dtype.
array sqrt(array a);

} // namespace nd
