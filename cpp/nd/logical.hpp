#pragma once

#include <cstdint>

#include "nd/array.hpp"

namespace icm {
class bit_vector_view;
} // namespace icm

namespace nd {

// Lazy elementwise AND / OR of two arrays and NOT of one (dtype bool, shape
// of the first operand). Nothing is read when they are built; element reads
// short-circuit, and their row bitmaps are combined from the operands'
// bitmaps without evaluating the expression. The operands are expected to
// have one shape; that is not checked.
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

// Writes one bit per element along the first dimension into the view (bit k
// of the view for element k), set where the element is nonzero. Contiguous
// arrays are packed 64 elements per word, whole words overwritten; other
// arrays use their holder's bitmap, or else are walked element by element
// (an element that cannot be read leaves its bit clear, except
// nd::division_by_zero, which propagates). Elements past the view's bits are
// not written.
void nonzero(const array& a, icm::bit_vector_view view);

} // namespace nd
