/*
 * Maps a type to the null value of its dtype and rank, and rebuilds a type's dtype around another
 * shape.
 */
#include "nd/kinds/null_of_type.hpp"

#include "nd/kinds/none_array.hpp"

namespace nd {

nd::array make_null_array(const nd::type& t)
{
    const icm::shape& shape = t.shape();
    const std::uint8_t ndim = shape.is_dynamic() ? 255 : array::ndim_of(shape);
    return impl::make_none_array(ndim, t.dtype());
}

nd::type type_with_shape(const nd::type& t, icm::shape shape)
{
    return nd::type(t.dtype(), std::move(shape));
}

} // namespace nd
