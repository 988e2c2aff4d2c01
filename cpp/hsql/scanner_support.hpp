#pragma once

// What the generated scanner calls besides its own tables: the location
// update, its allocator and its fatal-error hook.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "hsql/scan_state.hpp"

namespace hsql::impl {

// Thrown by the scanner when its own machinery fails (out of memory for its
// state or buffers); the parser entry reports it as an error of the result.
class scanner_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void scanner_fatal_error(const char* message);

// The location record of the grammar (0-based lines, byte columns).
template <typename Location>
inline void advance(scan_state& state, Location& location, const char* text, int length) noexcept
{
    location.first_line = state.line;
    location.first_column = state.column;
    for (int i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            ++state.line;
            state.column = 0;
        } else {
            ++state.column;
        }
    }
    state.total_column += length;
    state.string_length += length;
    location.last_line = state.line;
    location.last_column = state.column;
}

// The value of a floating-point literal as the scanner matched it (digits,
// an optional point and exponent): the nearest double, read the same way
// whatever the process locale; a value past the double range is infinite
// and one below it rounds to zero, as the C library's conversion gives.
double float_value(const char* text, std::size_t length) noexcept;

// The refusal of a byte no rule takes, at `line` and `column` (0-based, byte
// columns). `text` holds the byte and, for a byte from 128 up, the
// continuation bytes after it: a well-formed UTF-8 character is named by
// itself and its code point, any other byte by its value, so that the
// message stays valid UTF-8. A byte below 128 is named by itself alone.
std::string unknown_character_message(const char* text, std::size_t length, std::int32_t line, std::int32_t column);

// Undoes `advance` over the text of the token at `location`, for a match
// that the scanner shortens after the fact.
template <typename Location>
inline void retreat(scan_state& state, const Location& location, int length) noexcept
{
    state.line = location.first_line;
    state.column = location.first_column;
    state.total_column -= length;
    state.string_length -= length;
}

// The scanner's allocator: the C heap, with a way for tests to make the
// n-th following allocation on this thread fail.
void* scanner_allocate(std::size_t size) noexcept;
void* scanner_reallocate(void* block, std::size_t size) noexcept;
void scanner_free(void* block) noexcept;
// The block the scanner's allocator handed out last on this thread.
void* last_scanner_allocation() noexcept;

} // namespace hsql::impl

namespace hsql::testing {

// Makes the `nth` (1-based) scanner allocation from now on this thread fail;
// 0 turns the failure off.
void fail_scanner_allocation(int nth) noexcept;

} // namespace hsql::testing
