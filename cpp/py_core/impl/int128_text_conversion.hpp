#pragma once

#include <optional>
#include <string_view>

#include <pybind11/pytypes.h>

namespace py_core::impl {

// A signed decimal text ("+" or "-" optional, then one or more digits and
// nothing else) within -2^127 .. 2^127 - 1; nothing for any other text.
std::optional<__int128> parse_int128_text(std::string_view text) noexcept;

// The Python int `value` (interpreter lock held) as a 128-bit integer, read
// from its decimal text. A value outside the int128 range raises
// py_core::exception "Python int does not fit in int128 (max 2^127 - 1): "
// followed by the text.
__int128 python_int_to_int128(pybind11::handle value);

} // namespace py_core::impl
