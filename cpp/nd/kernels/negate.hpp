#pragma once

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

// The elementwise negation, lazily (nothing is read or computed here, not
// even for a scalar operand). bool and the unsigned dtypes give the signed
// integer of their width; every other numeric dtype keeps its own, floating
// values flipping only their sign bit. An integer whose negation does not
// fit (the smallest signed value, uint8 200) throws nd::integer_overflow
// "Integer overflow in negation of {dtype}: -({value})" when it is computed. An operand of dtype unknown is negated row
// by row, each row on its own dtype. str, object and bytes throw nd::non_numeric_dtype, codes above unknown
// nd::unknown_dtype.
array negate(array a);

// The dtype nd::negate gives an operand of dtype `d`: int8 for bool, the
// signed integer of the width for the unsigned dtypes, `d` itself otherwise
// (non-numeric dtypes included: their negation throws, not this).
dtype negation_dtype(dtype d) noexcept;

namespace impl {

// nd::negate of one row: the row function of the negation of dtype unknown.
array negate_sub_array(array a);

} // namespace impl

} // namespace nd
