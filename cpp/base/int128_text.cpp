/*
 * Converts signed 128-bit integers to and from decimal text, working on an unsigned magnitude with
 * the sign kept apart, because 2^127 fits no signed value.
 */
#include "base/int128_text.hpp"

namespace base {

std::string int128_to_string(__int128 value)
{
    if (value == 0) {
        return "0";
    }
    // The magnitude as unsigned, so -2^127 needs no special case.
    unsigned __int128 magnitude =
        value < 0 ? ~static_cast<unsigned __int128>(value) + 1 : static_cast<unsigned __int128>(value);
    // 2^127 has 39 digits, so 40 places hold any magnitude.
    char digits[40];
    int n = 0;
    // Digits come out lowest first: 120 is stored as 0, 2, 1 and read backwards below.
    while (magnitude != 0) {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(n) + 1);
    if (value < 0) {
        text.push_back('-');
    }
    while (n > 0) {
        text.push_back(digits[--n]);
    }
    return text;
}

std::optional<__int128> parse_int128(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr unsigned __int128 max_positive = (static_cast<unsigned __int128>(1) << 127) - 1;
    const unsigned __int128 bound = negative ? max_positive + 1 : max_positive;
    unsigned __int128 magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so the magnitude never passes the bound. With bound 127, 12
        // then 8 fails, as 12 > (127 - 8) / 10 = 11, while 12 then 7 passes.
        if (magnitude > (bound - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // Negated as unsigned, since 2^127 has no signed form to negate; "-0" gives 0.
        return static_cast<__int128>(~magnitude + 1);
    }
    return static_cast<__int128>(magnitude);
}

} // namespace base
