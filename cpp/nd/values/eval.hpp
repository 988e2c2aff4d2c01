#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd {

// Materialises an array: the result's elements lie contiguously in row-major
// order and data() returns them (flag 0x02), or it is what a lazy holder's
// eval() returns. Arrays already contiguous are handed back as they are;
// sub-arrays that already lie back to back in one buffer become one view over
// that buffer without a copy; everything else is gathered into a new vector.
// Throws nd::invalid_operation "Can't eval null array" for a null array and
// nd::invalid_dynamic_eval for ragged data and non-contiguous str, object and
// bytes arrays.
array eval(array a);

// eval of a copy; {the input, false} when it throws the invalid_dynamic_eval
// family.
std::pair<array, bool> try_eval(const array& a);

namespace impl {

// Writes the elements of a in row-major order to destination, which has room
// for `bytes` bytes (at least the array's element count times its element
// width). Object elements are written as nd::dict handles, each holding its
// own reference: the destination must hold default-made (all-zero)
// dictionaries. A null array and an array without rows write nothing.
// Elements that already lie at their place in destination (a read that
// landed there) are left as they are.
void copy_array_data(const array& a, std::uint8_t* destination, std::size_t bytes);

// The shape of an array of sub-arrays that all share one shape: the row
// count followed by the shape of sub-array 0. Throws
// nd::invalid_dynamic_eval_shapes_missmatch when the sub-arrays differ.
// Called only for arrays with at least one row.
icm::shape uniform_shape(const array& a);

// The generic path of eval.
array materialize(const array& a);

// The copying path of materialize: every sub-array evaluated and appended to
// one vector reserved for `count` elements, with shape s.
array gather_elements(nd::dtype d, const icm::shape& s, std::uint64_t count, std::uint64_t rows, const array& a);

// For an array with sub-arrays: {sub-array 0, the start of its data} when
// every sub-array is contiguous (flag 0x02, not an inline value) and each
// one's data starts exactly where the previous one's ends; otherwise a null
// array and a null pointer.
std::pair<array, const std::uint8_t*> contiguous_run(const array& a);

} // namespace impl
} // namespace nd
