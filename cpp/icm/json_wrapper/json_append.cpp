/*
 * Appends JSON text to a caller's string, keeping what it already holds. Strings go through an
 * escape table, integers through to_chars, and whole values through the Boost serializer in
 * chunks.
 */
#include "icm/json_wrapper/json_append.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <boost/json/serializer.hpp>

namespace icm {

namespace {

// 0: the byte as it is; 'u': \u00xx; otherwise the letter after the
// backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 'u';
    }
    // These must follow the loop, which has already marked the control characters among them as
    // 'u'. Bytes from 0x80 up stay 0, so UTF-8 sequences pass through unchanged.
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

template <typename T>
void append_decimal(std::string& out, T value)
{
    // The longest 64-bit results take 20 characters, such as -9223372036854775808, so to_chars
    // cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

} // namespace

// The text must not view into out, whose storage may move as it grows.
void append_json_string(std::string& out, std::string_view text)
{
    std::size_t first = 0;
    while (first < text.size() && escapes[static_cast<unsigned char>(text[first])] == 0) {
        ++first;
    }
    if (first == text.size()) {
        // Most texts (keys, paths, names) need no escape: quoted in one
        // step, without a call per character.
        const std::size_t at = out.size();
        out.resize(at + text.size() + 2);
        char* p = out.data() + at;
        p[0] = '"';
        // An empty view may carry a null pointer, which memcpy must not be given.
        if (!text.empty()) {
            std::memcpy(p + 1, text.data(), text.size());
        }
        p[text.size() + 1] = '"';
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out.append(text.data(), first);
    std::size_t plain_from = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        const char escape = escapes[static_cast<unsigned char>(text[i])];
        if (escape == 0) {
            continue;
        }
        // Flushes the plain run before this byte. For a, newline, b the loop adds an empty run and
        // \n, and b is appended after the loop.
        out.append(text.data() + plain_from, i - plain_from);
        plain_from = i + 1;
        out += '\\';
        if (escape != 'u') {
            out += escape;
            continue;
        }
        constexpr std::string_view hex = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(text[i]);
        out += "u00";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    out.append(text.data() + plain_from, text.size() - plain_from);
    out += '"';
}

void append_json_integer(std::string& out, std::int64_t value)
{
    append_decimal(out, value);
}

void append_json_integer(std::string& out, std::uint64_t value)
{
    append_decimal(out, value);
}

void append_json(std::string& out, const json& value)
{
    boost::json::serializer writer;
    writer.reset(&value.value());
    char buffer[1024];
    while (!writer.done()) {
        // Each chunk lies in buffer and is overwritten by the next read, so it is appended at
        // once.
        const auto written = writer.read(buffer, sizeof buffer);
        out.append(written.data(), written.size());
    }
}

} // namespace icm
