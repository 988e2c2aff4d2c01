#pragma once

#include <span>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace nd {

// A view of source with every leading axis whose flag is set reversed
// (flags beyond the rank are ignored), sharing source. Throws
// nd::non_numeric_dtype for str, object and bytes arrays and
// nd::unknown_dtype for an unknown dtype.
array flip(array source, std::span<const bool> axes);
array flip(array source, const icm::vector<bool>& axes);

} // namespace nd
