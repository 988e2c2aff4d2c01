#pragma once

#include <string>

#include "nd/values/array.hpp"

namespace nd {

// The values of a numeric array as an array literal of the query language:
// a 0-d array is its value (bool as "1" or "0", integers in decimal, int128
// in full, float32 and float64 as "%f" writes them, bfloat16 and float16
// through float32); an array with dimensions is "ARRAY[" followed by its
// rows, each written the same way, separated by ", ", then "]". A shape of
// unknown rank counts no rows. str, object and bytes throw
// nd::non_numeric_dtype; dtype codes beyond int128, nd::unknown_dtype.
std::string array_literal_text(const nd::array& a);

} // namespace nd
