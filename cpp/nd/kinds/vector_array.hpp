#pragma once

#include <type_traits>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace nd {

// The extents of a's shape as a one-dimensional uint32 array ({0} for a
// zero-dimensional array); "Null array" for a null array. Extents above
// 2^32 - 1 throw nd::invalid_operation instead of being cut.
array shape_as_array(const array& a);

namespace impl {

// A one-dimensional contiguous array that takes the container over (ndim 1,
// the element type's dtype, flags 0x02, inline holder over shared state).
// Instances: icm::vector of bool, the integer types, float, double, half,
// bfloat16, __int128, std::span<const uint8_t> and nd::dict; std::vector of
// the integer types, float, double and std::string; base::read_buffer;
// boost::container::small_vector<unsigned int, 4>. Other containers include
// "nd/vector_array_impl.hpp".
template <typename Container>
    requires(!std::is_reference_v<Container>)
array make_vector_array(Container&& values);

// A contiguous array of any rank over the values (row-major) with the shape;
// both arguments are moved in. ndim = extent count, the dtype of T, flags
// 0x02, inline holder over shared state. The value count is not checked
// against the shape's volume. Instances for every element type of the
// dtypes (str: std::string_view, object: nd::dict, bytes:
// std::span<const uint8_t>); str and bytes records view storage the caller
// keeps alive.
template <typename T>
array make_vector_array_with_shape(icm::vector<T>&& values, icm::shape&& shape);

} // namespace impl
} // namespace nd
