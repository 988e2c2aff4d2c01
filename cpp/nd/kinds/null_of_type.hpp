#pragma once

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace nd {

// The null value of a type: a null array (flags 0x22, holder in place,
// nothing allocated) with the type's dtype (object for a struct) and its
// number of dimensions (255 when the shape is the dynamic-shape marker).
nd::array make_null_array(const nd::type& t);

// The type's dtype (object for a struct, so the result is never a struct)
// with the given shape.
nd::type type_with_shape(const nd::type& t, icm::shape shape);

} // namespace nd
