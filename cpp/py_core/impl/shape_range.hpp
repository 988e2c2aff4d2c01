#pragma once

#include <cstdint>
#include <vector>

#include "nd/values/array.hpp"

namespace py_core::impl {

// The extents of an array as Python reports them: the array's own extents,
// or for a dynamically shaped array the row count followed by, per element
// dimension, the extent the elements share or -1 where they differ (also
// for dimensions only some elements have). Null values among the elements
// do not count. A null array and the unknown shape give no extents.
std::vector<std::int64_t> reported_extents(const nd::array& a);

} // namespace py_core::impl
