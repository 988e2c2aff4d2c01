#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace azure_blob {

// The IMF-fixdate form of HTTP headers, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point t);

// Reads that form; empty for any other text (a truncated or altered date
// included), never a partial value.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace azure_blob
