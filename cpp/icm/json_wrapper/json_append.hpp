#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "icm/json_wrapper/json.hpp"

namespace icm {

// Writers of compact JSON text straight into a byte buffer, for records
// written often enough that building a tree of values first costs more than
// the record itself. Each writes exactly the bytes the JSON library's
// compact serialiser writes for the same value, so a record written here and
// one written through `json::dump` are the same file.

// The string in quotes, escaped as the serialiser escapes: `"` and `\` with
// a backslash, the control characters backspace, form feed, line feed,
// carriage return and tab by their short escapes, the other bytes below 0x20
// as \u00xx with lower-case hex digits; every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

// The decimal digits of an integer.
void append_json_integer(std::string& out, std::int64_t value);
void append_json_integer(std::string& out, std::uint64_t value);

template <std::integral T>
    requires(!std::same_as<T, bool>)
void append_json_number(std::string& out, T value)
{
    if constexpr (std::is_signed_v<T>) {
        append_json_integer(out, static_cast<std::int64_t>(value));
    } else {
        append_json_integer(out, static_cast<std::uint64_t>(value));
    }
}

// `"key":`, the key escaped as a string.
inline void append_json_key(std::string& out, std::string_view key)
{
    append_json_string(out, key);
    out += ':';
}

// The compact text of a whole value, serialised into the buffer's end.
void append_json(std::string& out, const json& value);

} // namespace icm
