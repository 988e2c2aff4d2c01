/*
 * Turns bytes into Base64 text and back, gathering up to 24 bits at a time in one integer.
 * Encoding cuts three bytes into four 6-bit indexes into the alphabet; decoding looks characters
 * up in a table built from the same alphabet at compile time, so the two directions stay in step.
 * Neither direction reports bad input.
 */
#include "base/base64.hpp"

#include <array>

namespace base {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t padding = -2;
constexpr std::int8_t invalid = -1;

constexpr std::array<std::int8_t, 256> make_decode_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    table[static_cast<unsigned char>('=')] = padding;
    return table;
}

constexpr auto decode_table = make_decode_table();

} // namespace

std::string base64_encode(const void* bytes, std::size_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, padding included.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const std::size_t rest = length - i;
    if (rest != 0) {
        // One or two bytes remain, and the bits they lack stay zero: the single byte 0x4D gives
        // indexes 19 and 16, hence "TQ==".
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{in[i + 1]} << 8;
        }
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(const char* text, std::size_t length)
{
    std::string out;
    out.reserve(3 * length / 4);
    std::uint32_t group = 0;
    std::size_t position = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto value = decode_table[static_cast<unsigned char>(text[i])];
        if (value == invalid) {
            break;
        }
        const auto slot = position % 4;
        if (value != padding) {
            group |= static_cast<std::uint32_t>(value) << (18 - 6 * slot);
            // Each byte goes out once its eight bits are in, so unpadded text such as "TQ" still
            // yields its byte; slot 0 alone yields none.
            if (slot == 1) {
                out.push_back(static_cast<char>((group >> 16) & 0xFF));
            } else if (slot == 2) {
                out.push_back(static_cast<char>((group >> 8) & 0xFF));
            } else if (slot == 3) {
                out.push_back(static_cast<char>(group & 0xFF));
            }
        }
        // Padding adds no bits but takes up a slot, so after "TQ==" the next character starts a
        // new group.
        ++position;
        if (position % 4 == 0) {
            group = 0;
        }
    }
    return out;
}

} // namespace base
