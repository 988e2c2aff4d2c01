/*
 * Holds a dict inline as an object array of no dimensions; raw reads go to the bytes of data(),
 * while subscripting gives a default-constructed array whatever the index.
 */
#include "nd/kinds/scalar_array.hpp"

#include <utility>

#include "nd/kinds/span_array.hpp"

namespace nd::impl {

array scalar_array::make_holder(nd::dict d)
{
    static_assert(array::concrete_holder_<scalar_array>::fits_inline);
    return array::make_holder<scalar_array>(0, nd::dtype::object, array::flag_contiguous, std::move(d));
}

template <typename U>
U scalar_array::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(data().data(), i);
}
ND_RAW_READS(scalar_array);

array scalar_array::subscript(std::uint64_t) const
{
    return array();
}

} // namespace nd::impl
