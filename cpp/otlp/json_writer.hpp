#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends JSON texts to a string. Strings come out as valid UTF-8 whatever
// they held: a byte that does not begin a well-formed UTF-8 sequence becomes
// U+FFFD, so one bad log line cannot make a collector refuse a whole batch.
namespace otlp::json {

// `"text"` with the escapes JSON requires.
void append_string(std::string& out, std::string_view text);
// A 64-bit integer the way the protocol's JSON encoding carries it: a
// decimal string.
void append_uint64_string(std::string& out, std::uint64_t value);
// The shortest text that reads back as `value`; finite values only.
void append_double(std::string& out, double value);

} // namespace otlp::json
