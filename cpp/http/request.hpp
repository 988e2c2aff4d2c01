#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.hpp"

namespace http {

enum class method : std::uint8_t { get, post, put, del, head };

// "GET", "POST", "PUT", "DELETE" or "HEAD". A HEAD answer has no body.
std::string_view method_name(method m) noexcept;

// One HTTP request. Headers are sent unchanged; a body is sent for POST and
// PUT always (possibly empty) and for GET and DELETE only when not empty.
// Without a "Content-Type" header a body goes out without one. A HEAD request
// sends no body and receives none.
struct request {
    http::method method = method::get;
    // An absolute http:// or https:// URL, already encoded.
    std::string url;
    header_map headers;
    std::string body;
    // When it points at memory, sent instead of `body`: the memory stays the
    // caller's and must outlive the call (never with `perform_async`).
    std::string_view borrowed_body;
    // Limit of the whole transfer; zero means none.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Limit of the connection set-up; zero: the transport's default.
    std::chrono::milliseconds connect_timeout{0};
    // A transfer that moves no byte for this long fails; zero: no limit.
    std::chrono::milliseconds idle_timeout{0};
    // A larger response body fails the request.
    std::size_t max_response_bytes = std::size_t{64} << 20;
    // The certificate bundle that verifies servers; empty: the one found when
    // the request is sent.
    std::string ca_bundle;
    // A directory of hashed certificates, beside the bundle; empty: none.
    std::string ca_path;
    // Off only where a setting asks for it: the server's certificate and
    // name are then not checked.
    bool verify_peer = true;
    bool follow_redirects = false;
};

// What the server answered. Redirects are not followed unless the request
// asks for it: a 3xx answer is returned like any other status.
struct response {
    std::int32_t status = 0;
    // One value per name; the last one when the server repeated a name.
    header_map headers;
    std::string body;
};

} // namespace http
