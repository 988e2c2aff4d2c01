#pragma once

// Reductions of every element of an array, whatever its shape, to one inline
// scalar. Each evaluates its argument and walks the element memory once, in
// storage order.
//
// amin, amax, sum and prod keep the argument's dtype; avg is float64.
// An integer sum that does not fit the dtype throws nd::integer_overflow
// "Integer overflow in SUM of {dtype}: {total}", and a product likewise
// "Integer overflow in PROD of {dtype}: {product}" (without the product
// once its magnitude passes 128 bits); bool reads as "any" (amax, sum) and "all"
// (amin, prod); the 16-bit floats compute in float32 and round back after
// every element; float32 and float64 accumulate in their own type. A NaN
// never replaces the current minimum or maximum, so only a NaN first
// element gives a NaN result. An empty array gives 0 (prod: 1, avg: 0.0).
//
// Throws nd::non_numeric_dtype for str, object and bytes, nd::unknown_dtype
// for dtype codes above 16; the errors of nd::eval pass through.

#include "nd/values/array.hpp"

namespace nd {

array amin(array a);
array amax(array a);
array sum(array a);
array prod(array a);
array avg(array a);

} // namespace nd
