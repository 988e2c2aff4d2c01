#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_map.hpp"

namespace azure_blob {

// One query parameter before encoding: the name and its plain value.
using query_parameter = std::pair<std::string, std::string>;

// The text the Shared Key scheme signs for a request: the verb, the standard
// headers in their fixed order (an absent or zero Content-Length as an empty
// line), the "x-ms-" headers lower-cased and sorted, then the resource:
// "/" account, the encoded URL path, and each query parameter as
// "\nname:value" with lower-cased names in sorted order.
std::string shared_key_string_to_sign(std::string_view verb, const http::header_map& headers, std::string_view account,
                                      std::string_view encoded_path, const std::vector<query_parameter>& query);

// Base64 of the HMAC-SHA256 of `text` under the decoded account key.
std::string hmac_sha256_base64(std::string_view key_bytes, std::string_view text);

} // namespace azure_blob
