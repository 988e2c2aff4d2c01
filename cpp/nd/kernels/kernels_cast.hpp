#pragma once

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// The array's elements converted by value to the target dtype, as a lazy
// unary kernel over the array (nothing is read here); the rules are those of
// nd/element_conversion.hpp: integers wrap, floating values truncate through
// a signed 32- or 64-bit conversion and keep its low bits. The same dtype
// gives the array itself. str, object, bytes or unknown on either side of
// two different dtypes throw nd::cannot_cast_dtype "Cannot cast from type {}
// to type {}"; other codes above int128 throw nd::unknown_dtype.
array cast(array a, nd::dtype target);
array cast(nd::dtype target, array a);

} // namespace nd
