/*
 * Builds the null value, which carries only a rank and a dtype: raw throws for each type it is
 * read as, and subscript gives a default array whatever the index.
 */
#include "nd/kinds/none_array.hpp"

#include "icm/vector.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

namespace {

[[noreturn]] void throw_no_element()
{
    throw invalid_operation("Null array");
}

constexpr std::uint8_t unknown_rank = 255;

} // namespace

icm::shape none_array::shape() const
{
    if (ndim == unknown_rank) {
        return icm::shape::dynamic();
    }
    // One zero per dimension: rank 2 gives {0, 0}, and rank 0 gives no extents at all.
    const icm::vector<std::int64_t> zeros(ndim, 0);
    return icm::shape::from_extents(zeros.data(), zeros.size());
}

template <typename U>
U none_array::raw(std::uint64_t) const
{
    throw_no_element();
}
ND_RAW_READS(none_array);

array none_array::subscript(std::uint64_t) const
{
    return array();
}

array make_none_array(std::uint8_t ndim, nd::dtype d) noexcept
{
    static_assert(array::concrete_holder_<none_array>::fits_inline);
    return array::make_holder<none_array>(ndim, d, array::flag_contiguous | array::flag_null_value,
                                          none_array{ndim, d});
}

} // namespace nd::impl
