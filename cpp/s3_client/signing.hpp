#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3_client/credentials.hpp"

namespace s3_client {

// Percent-encodes every byte but A-Z a-z 0-9 "-" "." "_" "~" with upper-case
// digits; "/" stays as it is unless `encode_slash`. Keys go into paths with
// "/" kept, query names and values with it encoded.
std::string uri_encode(std::string_view text, bool encode_slash);

using name_value_list = std::vector<std::pair<std::string, std::string>>;

// What the signature covers. `path` is already encoded; the query names and
// values are not (they are encoded while signing and when the URL is made).
struct request_parts {
    std::string method;
    // "http" or "https".
    std::string scheme;
    // The Host header: the host, and ":port" when the URL names one.
    std::string host;
    std::string path = "/";
    name_value_list query;
    // Sent as given; names compared without regard to case.
    name_value_list headers;
    // The hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
    std::string payload_hash = "UNSIGNED-PAYLOAD";
};

// "YYYYMMDDTHHMMSSZ" of the instant, in UTC.
std::string amz_timestamp(std::chrono::system_clock::time_point t);

// The canonical request the signature is computed over, exposed for tests.
std::string canonical_request(const request_parts& r, std::string_view signed_header_names,
                              std::string_view canonical_headers);

// Signs `r` in place with AWS Signature Version 4: adds "host",
// "x-amz-date", "x-amz-content-sha256", "x-amz-security-token" (with a
// session token) and "Authorization". The secret never leaves this call.
void sign_request(request_parts& r, const credentials& c, std::string_view region, std::string_view service,
                  std::chrono::system_clock::time_point now);

// The URL of `r` (scheme, host, path and query).
std::string request_url(const request_parts& r);

// A URL that grants a GET of `r`'s resource until `expires_seconds` after
// `now`: the signature travels in the query, only "host" is signed.
std::string presign_url(request_parts r, const credentials& c, std::string_view region, std::string_view service,
                        std::chrono::system_clock::time_point now, std::int64_t expires_seconds);

} // namespace s3_client
