#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace azure_blob {

// The query string (without "?") of a service signature that lets its holder
// read one blob until `expiry` and nothing else: permission "r", resource
// "b", HTTPS and HTTP allowed only as the endpoint's own scheme. Signed with
// the decoded account key; the key itself never appears in it.
std::string blob_read_sas(std::string_view account, std::string_view key_bytes, std::string_view container,
                          std::string_view blob, std::chrono::system_clock::time_point expiry);

// "YYYY-MM-DDThh:mm:ssZ".
std::string iso8601_seconds(std::chrono::system_clock::time_point t);

} // namespace azure_blob
