#pragma once

#include "nd/values/array.hpp"

namespace nd {

// Whether a contains b. Two single strings: whether b's text
// occurs as a contiguous run in a's text (an empty text is always found).
// Anything else: whether some row of a equals b in every element, tested row
// by row through the lazy row-match view and stopping at the first match; a
// row or a candidate that is a null value never matches. Throws
// nd::invalid_operation "Can't get size of scalar array." for a container
// without dimensions on the row path; the errors of nd::equal (different
// shapes, non-comparable dtypes) pass through.
bool contains(const array& a, const array& b);

} // namespace nd
