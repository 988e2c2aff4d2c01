#pragma once

#include <cstdint>
#include <span>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd::impl {

// The dictionary scalar: a 0-dimensional object array holding one
// dictionary in place. Its data is the dictionary handle itself, so
// value<nd::dict>(0) of the array returns the dictionary.
struct scalar_array {
    nd::dict value;

    // Header: ndim 0, dtype object, holder in place, flags 0x02.
    static array make_holder(nd::dict d);

    icm::shape shape() const noexcept { return {}; }
    std::span<const std::uint8_t> data() const noexcept
    {
        return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)};
    }
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    // The null array of dtype unknown.
    array subscript(std::uint64_t i) const;
};

} // namespace nd::impl
