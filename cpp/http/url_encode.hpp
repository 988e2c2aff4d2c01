#pragma once

#include <string>
#include <string_view>

namespace http {

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9
// "-" "." "_" "~", with upper-case hexadecimal digits, so that a name can be
// put into a path segment or a query value without changing its structure.
std::string url_encode(std::string_view text);

} // namespace http
