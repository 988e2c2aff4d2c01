#pragma once

#include <span>

#include "nd/kinds/slice_selectors.hpp"
#include "nd/values/array.hpp"

namespace nd {

// The part of a selected by one spec per leading dimension, sharing a: a
// sliced view for contiguous arrays of fixed shape, a strided view for the
// others. Throws nd::invalid_operation "Negative slice is not supported."
// for a negative start, stop, step or index, and the errors of the two
// view makers.
array slice(array a, std::span<const slice_spec> specs);

} // namespace nd
