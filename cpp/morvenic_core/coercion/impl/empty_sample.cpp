/*
 * Turns the runtime dtype into an element type and wraps an empty vector of it in the given shape,
 * copied before the move.
 */
#include "morvenic_core/coercion/impl/empty_sample.hpp"

#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"

namespace morvenic_core::impl {

nd::array make_empty_sample(nd::dtype d, const icm::shape& shape)
{
    return nd::visit_dtype(d, [&shape]<typename T>(std::type_identity<T>) {
        icm::shape s = shape;
        return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(), std::move(s));
    });
}

} // namespace morvenic_core::impl
