#pragma once

#include <string_view>

namespace sqx::impl {

// Whether a name given to a query function is a pattern: it holds a "?" or
// a "*" anywhere. False for the empty text.
constexpr bool has_wildcard(std::string_view text) noexcept
{
    return text.find_first_of("?*") != std::string_view::npos;
}

} // namespace sqx::impl
