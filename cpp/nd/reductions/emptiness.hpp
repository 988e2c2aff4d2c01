#pragma once

#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace nd {

// Whether `a` holds no elements: a dynamic-shape array by its length, a
// contiguous one by the bytes of its data, any other by a zero extent of its
// shape. A scalar is never empty. "Null array" (nd::invalid_operation) for a
// null array.
bool is_empty(const array& a);

namespace impl {

// A one-dimensional float32 array over `values`, which it takes over
// without copying an element; copies of the array share the vector.
array make_float_vector_array(icm::vector<float>&& values);

} // namespace impl

} // namespace nd
