#include "py_core/impl/int128_text_conversion.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "py_core/exception.hpp"

namespace py_core::impl {

std::optional<__int128> parse_int128_text(std::string_view text) noexcept
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    using magnitude_t = unsigned __int128;
    // 2^127: the magnitude of the smallest value; the largest is one less.
    const magnitude_t limit = (magnitude_t{1} << 127) - (negative ? 0 : 1);
    magnitude_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<magnitude_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<__int128>(magnitude);
    }
    // -(2^127) has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<__int128>(magnitude_t{0} - magnitude);
}

__int128 python_int_to_int128(pybind11::handle value)
{
    const std::string text = pybind11::str(value);
    if (const auto parsed = parse_int128_text(text)) {
        return *parsed;
    }
    throw exception("Python int does not fit in int128 (max 2^127 - 1): " + text);
}

} // namespace py_core::impl
