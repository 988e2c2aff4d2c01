#pragma once

#include "nd/array.hpp"
#include "nd/dtype.hpp"

namespace nd {

// The array's elements converted by value to the target dtype, as a lazy
// array that nd::eval materialises. The same dtype gives the array itself.
// str, object, bytes or unknown on either side throw nd::cannot_cast_dtype
// "Cannot cast from type {} to type {}". Floating-point to integer truncates
// toward zero (NaN gives 0, out-of-range values saturate); conversion to bool
// tests for nonzero; 16-bit floats go through float32.
array cast(array a, nd::dtype target);
array cast(nd::dtype target, array a);

} // namespace nd
