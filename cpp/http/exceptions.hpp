#pragma once

#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace http {

// Base of the HTTP client's errors.
class exception : public base::exception {
public:
    using base::exception::exception;
};

// A request that got no response: the connection, the TLS handshake, the
// time limit or the transfer failed. Carries the transport's own message and
// the parameters "resource" (the URL) and "message".
class request_failed : public exception {
public:
    request_failed(std::string_view method, std::string_view url, std::string_view transport_message);
};

// A request the client refuses to send (a URL that is not http:// or
// https://, a header that would split the request).
class invalid_request : public exception {
public:
    explicit invalid_request(std::string_view reason);
};

// "The body of the response is not valid json."
class body_is_not_json : public exception {
public:
    body_is_not_json();
};

} // namespace http
