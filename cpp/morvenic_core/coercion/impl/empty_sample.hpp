#pragma once

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic_core::impl {

// An array of that dtype and shape without elements, for the shapes whose
// first extent is 0. Dtype codes above 16 throw nd::unknown_dtype.
nd::array make_empty_sample(nd::dtype d, const icm::shape& shape);

} // namespace morvenic_core::impl
