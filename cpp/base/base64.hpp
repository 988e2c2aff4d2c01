#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Standard-alphabet Base64 with "=" padding and no line breaks.
std::string base64_encode(const void* bytes, std::size_t length);
inline std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    return base64_encode(bytes.data(), bytes.size());
}
inline std::string base64_encode(std::string_view bytes)
{
    return base64_encode(bytes.data(), bytes.size());
}

// Lenient decoding that never fails: "=" is skipped wherever it stands, and
// any character outside the alphabet (white space included) ends the text;
// the bytes decoded so far are the result.
std::string base64_decode(const char* text, std::size_t length);
inline std::string base64_decode(std::string_view text)
{
    return base64_decode(text.data(), text.size());
}

} // namespace base
