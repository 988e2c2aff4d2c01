#include "base/aligned_pairs.hpp"

#include <algorithm>
#include <string_view>

namespace base {

namespace {

// Every byte that does not continue a UTF-8 sequence starts a character, so
// invalid bytes count as one character each.
std::size_t utf8_length(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u; }));
}

} // namespace

std::string format_aligned_pairs(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::size_t width = 0;
    for (const auto& [name, text] : pairs) {
        width = std::max(width, utf8_length(name));
    }
    std::string out;
    for (const auto& [name, text] : pairs) {
        out.append("  ");
        out.append(name);
        out.append(width - utf8_length(name), ' ');
        out.append(": ");
        out.append(text);
        out.push_back('\n');
    }
    return out;
}

} // namespace base
