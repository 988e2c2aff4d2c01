/*
 * Writes JSON strings and numbers onto the end of a caller's string. Text is walked byte by byte:
 * ASCII is copied or escaped, and longer sequences are copied whole only after the UTF-8 check
 * accepts them.
 */
#include "otlp/json_writer.hpp"

#include <charconv>

namespace otlp::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // No overlong forms and no surrogates.
        if (b0 == 0xE0) {
            // E0 A0 80 is U+0800, the first code point that needs three bytes.
            low = 0xA0;
        } else if (b0 == 0xED) {
            // ED 9F BF is U+D7FF, the last code point before the surrogates.
            high = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) {
            // F0 90 80 80 is U+10000, the first code point that needs four bytes.
            low = 0x90;
        } else if (b0 == 0xF4) {
            // F4 8F BF BF is U+10FFFF, the end of Unicode.
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a narrowed range; later ones take any continuation byte.
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return 0;
        }
    }
    return n;
}

} // namespace

void append_string(std::string& out, std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        if (const auto n = utf8_sequence_length(text, i); n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Skipping just one byte lets the scan resume at the next valid character: E2 82
            // followed by "A" gives two U+FFFD and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out.push_back('"');
}

void append_uint64_string(std::string& out, std::uint64_t value)
{
    // The largest value has 20 digits, so the conversion cannot run out of room.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.push_back('"');
    out.append(buffer, end);
    out.push_back('"');
}

void append_double(std::string& out, double value)
{
    // The shortest form of a double takes at most 24 characters. Infinities and NaN would come out
    // as bare words that JSON does not accept.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

} // namespace otlp::json
