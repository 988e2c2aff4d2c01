#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace http {

// Base of the HTTP client's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

// A request that got no response: the connection, the TLS handshake, the
// time limit or the transfer failed. Carries the transport's own message and
// the parameters "resource" (the URL) and "message", and the transport's
// error number (libcurl's; 0 when unknown).
class request_failed : public exception {
public:
    request_failed(std::string_view method, std::string_view url, std::string_view transport_message,
                   int transport_code = 0);

    int transport_code() const noexcept { return transport_code_; }
    // The transport's reason alone, without the URL.
    const std::string& transport_message() const noexcept { return transport_message_; }

private:
    int transport_code_;
    std::string transport_message_;
};

// A request the client refuses to send (a URL that is not http:// or
// https://, a header that would split the request).
BASE_EXCEPTION_TEXT(invalid_request, exception, "Invalid HTTP request: {}", std::string_view);

BASE_EXCEPTION_TEXT(body_is_missing, exception, "The response has no body.");

BASE_EXCEPTION_TEXT(body_is_not_json, exception, "The body of the response is not valid json.");

} // namespace http
