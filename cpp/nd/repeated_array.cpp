/*
 * Presents one array value as `count` equal rows without storing it more than once. The
 * constructor keeps the value and a one-extent shape, raw reads take the value's element 0
 * whatever the index, and iterators pair a pointer to the stored value with a row position.
 */
#include "nd/repeated_array.hpp"

#include "nd/dynamic_array.hpp"

namespace nd::impl {

dynamic_repeated_array::dynamic_repeated_array(nd::array value, std::size_t count)
    : value_(std::move(value)), shape_{static_cast<std::int64_t>(count)}
{
}

std::uint8_t dynamic_repeated_array::raw_u8(std::uint64_t) const { return value_.value<std::uint8_t>(0); }

std::uint16_t dynamic_repeated_array::raw_u16(std::uint64_t) const { return value_.value<std::uint16_t>(0); }

std::uint32_t dynamic_repeated_array::raw_u32(std::uint64_t) const { return value_.value<std::uint32_t>(0); }

std::uint64_t dynamic_repeated_array::raw_u64(std::uint64_t) const { return value_.value<std::uint64_t>(0); }

nd::iterator dynamic_repeated_array::begin() const { return nd::iterator::make(iterator(&value_, 0)); }

nd::iterator dynamic_repeated_array::end() const
{
    // A shape without extents counts as zero rows, so end() then equals the start position of
    // begin() and a walk visits nothing.
    const std::int64_t count = shape_.empty() ? 0 : shape_[0];
    return nd::iterator::make(iterator(&value_, count));
}

nd::array make_dynamic_repeated_array(nd::array value, std::size_t count)
{
    // The row iterators point at the value inside the shared holder.
    static_assert(!nd::array::concrete_holder_<dynamic_repeated_array>::fits_inline);
    // Both are read before the value moves into the holder, since a moved-from array is null and
    // would report dtype unknown and ndim 0.
    const auto d = value.dtype();
    const auto ndim = outer_ndim(value.ndim());
    return nd::array::make_holder<dynamic_repeated_array>(ndim, d, nd::array::flag_dynamic_shape, std::move(value),
                                                          count);
}

} // namespace nd::impl
