#pragma once

#include <cstdint>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace nd::impl {

// An array carrying a list of 32-bit integers attached by its maker (the image
// decoders record their orientation this way). Every operation is answered by
// the inner array; the list only travels with the array.
class array_with_transform {
public:
    array_with_transform(nd::array inner, icm::vector<std::int32_t>&& transform) noexcept
        : inner_(std::move(inner))
        , transform_(std::move(transform))
    {
    }

    icm::shape shape() const { return inner_.shape(); }
    // Flat element k: row k / V of the inner array at position k mod V, V the
    // product of the extents after the first.
    template <typename U>
    U raw(std::uint64_t k) const;
    nd::array subscript(std::uint64_t i) const { return inner_[i]; }
    // The inner array's evaluation, without the list.
    nd::array eval() const;

    [[nodiscard]] const nd::array& inner() const noexcept { return inner_; }
    [[nodiscard]] const icm::vector<std::int32_t>& transform() const noexcept { return transform_; }

private:
    nd::array inner_;
    icm::vector<std::int32_t> transform_;
};

// Wraps inner with the list (both moved in). Header: inner's dtype and ndim,
// flags 0x04 plus inner's dynamic-shape bit, shared holder.
nd::array make_array_with_transform(nd::array inner, icm::vector<std::int32_t>&& transform);

} // namespace nd::impl
