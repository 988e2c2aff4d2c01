#pragma once

#include "nd/array.hpp"

namespace nd {

// The elementwise negation, lazily (nothing is read or computed here, not
// even for a scalar operand). bool and the unsigned dtypes give the signed
// integer of their width, with two's-complement wrap-around (uint8 200 gives
// 56); every other numeric dtype keeps its own, floating values flipping
// only their sign bit. An operand of dtype unknown is negated row by row,
// each row on its own dtype. str, object and bytes throw
// nd::non_numeric_dtype, codes above unknown nd::unknown_dtype.
array negate(array a);

namespace impl {

// nd::negate of one row: the row function of the negation of dtype unknown.
array negate_sub_array(array a);

} // namespace impl

} // namespace nd
