/*
 * Wraps one dictionary as an array of dtype object with no dimensions. Raw reads go through data()
 * at the width asked for, and there are no rows to select, so subscript answers with the null
 * array.
 */
#include "nd/scalar_array.hpp"

#include <utility>

#include "nd/span_array.hpp"

namespace nd::impl {

array scalar_array::make_holder(nd::dict d)
{
    // Keeps the dictionary inside the array's own 24 bytes; a kind that outgrew them would
    // silently move to a shared block, so the build stops instead.
    static_assert(array::concrete_holder_<scalar_array>::fits_inline);
    return array::make_holder<scalar_array>(0, nd::dtype::object, array::flag_contiguous, std::move(d));
}

std::uint8_t scalar_array::raw_u8(std::uint64_t i) const noexcept { return read_raw<std::uint8_t>(data().data(), i); }
std::uint16_t scalar_array::raw_u16(std::uint64_t i) const noexcept { return read_raw<std::uint16_t>(data().data(), i); }
std::uint32_t scalar_array::raw_u32(std::uint64_t i) const noexcept { return read_raw<std::uint32_t>(data().data(), i); }
std::uint64_t scalar_array::raw_u64(std::uint64_t i) const noexcept { return read_raw<std::uint64_t>(data().data(), i); }

array scalar_array::subscript(std::uint64_t) const { return array(); }

} // namespace nd::impl
