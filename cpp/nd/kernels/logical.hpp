#pragma once

#include <cstdint>

#include "nd/values/array.hpp"

namespace icm {
class bit_vector_view;
} // namespace icm

namespace nd {

// Lazy elementwise AND / OR of two arrays and NOT of one (dtype bool, shape
// of the first operand). Nothing is read when they are built; element reads
// short-circuit, and their row bitmaps are combined from the operands'
// bitmaps without evaluating the expression. The operands are expected to
// have one shape; that is not checked. Two values without dimensions of
// which one is missing (a null value) combine at once by three-valued logic:
// false AND missing is false, true OR missing is true, anything else with a
// missing value is missing.
array logical_and(array a, array b);
array logical_or(array a, array b);
array logical_not(array a);

// AND- / OR-reduction along an axis (negative axes count from the end), as a
// left-deep chain of lazy expressions over the array's slices at each index
// of the axis; nothing is evaluated. An axis of extent 1 gives that slice in
// the array's own dtype. Arrays without dimensions, and empty arrays, give
// an empty one-dimensional bool array; an axis out of range throws
// nd::invalid_operation "Axis {} is out of bounds {}.".
array all(const array& a, std::int64_t axis);
array any(const array& a, std::int64_t axis);

// Truth of every element (all) or of some element (any) of the whole array:
// an element is true when it is nonzero, and a NaN is nonzero. An array
// without elements gives true for all and false for any. A null value (for
// example the result of comparing with a missing value) holds no true
// element and is not a match either: both give false for it, and a row that
// is a null value counts the same way inside a ragged array. Contiguous
// arrays are scanned in their element type and stop at the first deciding
// block; ragged arrays are taken row by row, other arrays element by element.
// Throws nd::invalid_operation "Null array" for a null array,
// nd::non_numeric_dtype for str, object and bytes, nd::unknown_dtype for
// dtype codes above 16.
bool all(const array& a);
bool any(const array& a);
// The same tests under the names the containment test reads them by.
inline bool all_nonzero(const array& a)
{
    return all(a);
}
inline bool any_nonzero(const array& a)
{
    return any(a);
}

// Writes one bit per element along the first dimension into the view (bit k
// of the view for element k), set where the element is nonzero. Contiguous
// arrays are packed 64 elements per word, whole words overwritten; other
// arrays use their holder's bitmap, or else are walked element by element
// (an element that cannot be read leaves its bit clear, except
// nd::division_by_zero, which propagates). Elements past the view's bits are
// not written.
void nonzero(const array& a, icm::bit_vector_view view);

} // namespace nd
