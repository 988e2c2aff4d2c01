#pragma once

#include <cstdint>
#include <span>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace nd::impl {

// The null value: a missing sample, a JSON null, a null element. It records
// the number of dimensions and the dtype it stands for and has no elements.
// Arrays of this kind keep the holder in place and carry flags 0x22.
struct none_array {
    std::uint8_t ndim;
    nd::dtype dtype;

    // ndim extents, all 0; ndim 255 (rank unknown) gives the dynamic marker.
    icm::shape shape() const;
    std::span<const std::uint8_t> data() const noexcept { return {}; }
    // There is no element to read: these throw nd::invalid_operation
    // "Null array".
    template <typename U>
    U raw(std::uint64_t i) const;
    // The null array (storage mode 0, dtype unknown).
    array subscript(std::uint64_t i) const;
};

// The null value of that rank and dtype. Allocates nothing.
array make_none_array(std::uint8_t ndim, nd::dtype d) noexcept;

} // namespace nd::impl
