#pragma once

#include <cstdint>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd {
namespace impl {

// A run of `size` missing samples: a one-dimensional dynamic-shape array
// whose every element is the null value of `dtype` (ndim 0, flags 0x22).
// It lives inside the array value itself. Header: ndim 1, the dtype, holder
// in place, flags 0x01.
struct empty_dynamic_array {
    std::uint32_t size;
    nd::dtype dtype;

    icm::shape shape() const { return icm::shape{static_cast<std::int64_t>(size)}; }
    // Element 0 of the null element through nd::array::value: it has
    // nothing to read, so numeric dtypes throw nd::invalid_operation "Null
    // array" (int128 reads as 0), str, object and bytes nd::non_numeric_dtype.
    template <typename U>
    U raw(std::uint64_t i) const;
    // The null element; the index is not used.
    array subscript(std::uint64_t i) const noexcept;
};

} // namespace impl

// `size` null values of the dtype as one array. Allocates nothing.
array make_null_run_array(std::uint32_t size, nd::dtype d) noexcept;

} // namespace nd
