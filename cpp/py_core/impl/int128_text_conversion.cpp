/*
 * Converts through decimal text, so values wider than 64 bits stay exact; text the parser rejects,
 * such as 2^127, is quoted in the exception.
 */
#include "py_core/impl/int128_text_conversion.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "base/int128_text.hpp"
#include "py_core/exception.hpp"

namespace py_core::impl {

__int128 python_int_to_int128(pybind11::handle value)
{
    const std::string text = pybind11::str(value);
    if (const auto parsed = base::parse_int128(text)) {
        return *parsed;
    }
    throw exception("Python int does not fit in int128 (max 2^127 - 1): " + text);
}

} // namespace py_core::impl
