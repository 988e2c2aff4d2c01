#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Decimal text of a signed 128-bit integer: "0" for zero, a leading "-" for
// negative values (the most negative value included).
std::string int128_to_string(__int128 value);

// An optional "+" or "-" followed by one or more decimal digits and nothing
// else, within [-2^127, 2^127 - 1]; no value otherwise.
std::optional<__int128> parse_int128(std::string_view text);

} // namespace base
