#pragma once

#include <pybind11/pytypes.h>

namespace py_core::impl {

// The Python int `value` (interpreter lock held) as a 128-bit integer, read
// from its decimal text. A value outside the int128 range raises
// py_core::exception "Python int does not fit in int128 (max 2^127 - 1): "
// followed by the text.
__int128 python_int_to_int128(pybind11::handle value);

} // namespace py_core::impl
