/*
 * Answers size, name and parsing queries from two constant tables indexed by dtype code, plus an
 * alias list used only for parsing. Lookups by dtype check the code against dtype_count before
 * indexing, since the enum can hold any byte. Parsing goes the other way, scanning the names and
 * then the aliases.
 */
#include "nd/values/dtype.hpp"

#include <array>
#include <cctype>

namespace nd {

namespace {

constexpr std::array<std::string_view, dtype_count> names = {
    "bool",    "uint8",   "uint16", "uint32", "uint64", "int8",     "int16",   "int32",  "int64",
    "float32", "float64", "str",    "object", "bytes",  "bfloat16", "float16", "int128", "unknown",
};

// Indexed by code, in enum order like names; 0 marks a dtype without a fixed size, which
// dtype_size rejects and dtype_width turns into 1.
constexpr std::array<std::uint8_t, dtype_count> sizes = {1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 0, 0, 0, 2, 2, 16, 0};

struct alias {
    std::string_view text;
    dtype code;
};

constexpr std::array<alias, 7> aliases = {{
    {"boolean", dtype::boolean},
    {"int", dtype::int64},
    {"Any", dtype::object},
    {"float", dtype::float64},
    {"str32", dtype::str},
    {"text", dtype::str},
    {"List", dtype::object},
}};

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
        // undefined.
        const auto ca = std::tolower(static_cast<unsigned char>(a[i]));
        const auto cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view dtype_name(dtype d) noexcept
{
    const auto code = to_code(d);
    return code < dtype_count ? names[code] : std::string_view();
}

std::size_t dtype_size(dtype d)
{
    const auto code = to_code(d);
    if (code >= dtype_count || sizes[code] == 0) {
        throw unknown_dtype();
    }
    return sizes[code];
}

std::size_t dtype_width(dtype d) noexcept
{
    const auto code = to_code(d);
    return code < dtype_count && sizes[code] != 0 ? sizes[code] : 1;
}

dtype dtype_from_name(std::string_view text) noexcept
{
    for (std::uint8_t code = 0; code < dtype_count; ++code) {
        if (equal_ignoring_case(text, names[code])) {
            return static_cast<dtype>(code);
        }
    }
    for (const auto& a : aliases) {
        if (equal_ignoring_case(text, a.text)) {
            return a.code;
        }
    }
    // The text "unknown" gives this same value through names[17], so the result alone can't tell
    // it from unmatched text.
    return dtype::unknown;
}

} // namespace nd
