#pragma once

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// Values written to an integer column are refused when the column's dtype
// cannot hold them, before the cast would change them: an integer cast keeps
// only the low bits, and a floating-point one drops the fraction, turns NaN
// into 0 and saturates at the limits.
namespace morvenic_core {

// `value`, materialised when its elements had to be read, after every
// element was found within the range of the integer dtype `target`.
// Otherwise throws nd::exception "Value {} does not fit in {}" with the first
// misfit and the target's dtype name. Elements from a floating-point source
// must be whole numbers within the range: a fraction, NaN or an infinity is
// refused rather than silently changed by the cast. A target that is not an integer
// dtype, a null array, a None value and non-numeric elements pass unchecked
// (the other checks of a written value refuse those). A dynamic-shape array
// is checked row by row, since its rows carry dtypes of their own.
nd::array integer_range_checked(nd::array value, nd::dtype target);

} // namespace morvenic_core
