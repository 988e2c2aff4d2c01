#pragma once

#include "nd/values/array.hpp"

namespace morvenic::impl {

// A metadata value in the form the log stores: a lazily evaluated list is
// rebuilt element by element (each prepared the same way), and an empty one
// becomes an empty object array of the same shape; every other value is
// returned unchanged.
nd::array prepare_metadata_value(const nd::array& value);

} // namespace morvenic::impl
