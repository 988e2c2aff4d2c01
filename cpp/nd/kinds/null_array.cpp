/*
 * Makes a run of missing rows from just a count and a dtype, building a rank-0 null value on each
 * subscript.
 */
#include "nd/kinds/null_array.hpp"

#include "nd/kinds/none_array.hpp"

namespace nd {
namespace impl {

template <typename U>
U empty_dynamic_array::raw(std::uint64_t i) const
{
    // i picks the row, so the element asked of that row is 0.
    return subscript(i).value<U>(0);
}
ND_RAW_READS(empty_dynamic_array);

array empty_dynamic_array::subscript(std::uint64_t) const noexcept
{
    return make_none_array(0, dtype);
}

} // namespace impl

array make_null_run_array(std::uint32_t size, nd::dtype d) noexcept
{
    static_assert(array::concrete_holder_<impl::empty_dynamic_array>::fits_inline);
    return array::make_holder<impl::empty_dynamic_array>(1, d, array::flag_dynamic_shape,
                                                         impl::empty_dynamic_array{size, d});
}

} // namespace nd
