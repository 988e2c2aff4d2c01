#include "hsql/scanner_support.hpp"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace hsql::impl {

namespace {

thread_local int allocations_until_failure = 0;
thread_local void* last_block = nullptr;

void* remembered(void* block) noexcept
{
    if (block != nullptr) {
        last_block = block;
    }
    return block;
}

bool allocation_fails() noexcept
{
    if (allocations_until_failure == 0) {
        return false;
    }
    return --allocations_until_failure == 0;
}

// The code point of the UTF-8 character at the start of `text` and its
// length in bytes; length 0 when the bytes are not a well-formed character
// (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a value past U+10FFFF).
std::pair<std::uint32_t, std::size_t> utf8_character(const unsigned char* text, std::size_t length) noexcept
{
    const unsigned char lead = text[0];
    std::size_t size = 0;
    std::uint32_t code = 0;
    std::uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        code = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        code = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        code = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return {0, 0};
    }
    if (length < size) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((text[i] & 0xC0u) != 0x80u) {
            return {0, 0};
        }
        code = (code << 6) | (text[i] & 0x3Fu);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {0, 0};
    }
    return {code, size};
}

} // namespace

std::string unknown_character_message(const char* text, std::size_t length, std::int32_t line, std::int32_t column)
{
    if (length == 0) {
        return "Unknown Character";
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (bytes[0] < 0x80) {
        return std::string("Unknown Character: ") + text[0];
    }
    char where[64];
    std::snprintf(where, sizeof where, " at line %d, column %d", static_cast<int>(line), static_cast<int>(column));
    const auto [code, size] = utf8_character(bytes, length);
    char named[32];
    if (size == 0) {
        std::snprintf(named, sizeof named, "byte 0x%02X", static_cast<unsigned>(bytes[0]));
        return std::string("Unknown Character: ") + named + where;
    }
    std::snprintf(named, sizeof named, " (U+%04X)", static_cast<unsigned>(code));
    return std::string("Unknown Character: ") + std::string(text, size) + named + where;
}

void scanner_fatal_error(const char* message)
{
    throw scanner_failure(message);
}

double float_value(const char* text, std::size_t length) noexcept
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error == std::errc() && end == text + length) {
        return value;
    }
    // Out of range: the conversion leaves the value unset, and the C
    // library's gives the infinity or zero it rounds to. The "C" locale
    // keeps the point a decimal point whatever the process has set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text, length);
    return c_locale != nullptr ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

void* scanner_allocate(std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::malloc(size));
}

void* scanner_reallocate(void* block, std::size_t size) noexcept
{
    return allocation_fails() ? nullptr : remembered(std::realloc(block, size));
}

void scanner_free(void* block) noexcept
{
    std::free(block);
}

void* last_scanner_allocation() noexcept
{
    return last_block;
}

} // namespace hsql::impl

namespace hsql::testing {

void fail_scanner_allocation(int nth) noexcept
{
    impl::allocations_until_failure = nth;
}

} // namespace hsql::testing
