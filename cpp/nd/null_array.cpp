/*
 * Presents a run of none elements from just a length and a dtype. Subscripting builds the element
 * on demand, and the raw reads convert that element's value, so no element storage is kept.
 */
#include "nd/null_array.hpp"

#include "nd/none_array.hpp"

namespace nd {
namespace impl {

std::uint8_t empty_dynamic_array::raw_u8(std::uint64_t i) const { return subscript(i).value<std::uint8_t>(0); }

std::uint16_t empty_dynamic_array::raw_u16(std::uint64_t i) const { return subscript(i).value<std::uint16_t>(0); }

std::uint32_t empty_dynamic_array::raw_u32(std::uint64_t i) const { return subscript(i).value<std::uint32_t>(0); }

std::uint64_t empty_dynamic_array::raw_u64(std::uint64_t i) const { return subscript(i).value<std::uint64_t>(0); }

// The index is ignored, not checked against the size: each position gives the same none element.
array empty_dynamic_array::subscript(std::uint64_t) const noexcept { return make_none_array(0, dtype); }

} // namespace impl

array make_null_run_array(std::uint32_t size, nd::dtype d) noexcept
{
    static_assert(array::concrete_holder_<impl::empty_dynamic_array>::fits_inline);
    return array::make_holder<impl::empty_dynamic_array>(1, d, array::flag_dynamic_shape,
                                                         impl::empty_dynamic_array{size, d});
}

} // namespace nd
