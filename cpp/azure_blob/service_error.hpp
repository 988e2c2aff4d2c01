#pragma once

#include <cstdint>
#include <string>

#include "base/exception.hpp"

namespace azure_blob {

// The blob service rejected a request: its HTTP status, its own error code
// (such as "BlobNotFound", possibly empty) and its explanation. Transport
// failures are not service errors; they arrive as `transport_error`.
class service_error : public base::exception {
public:
    service_error(std::int32_t status, std::string code, std::string message);

    std::int32_t status() const noexcept { return status_; }
    const std::string& code() const noexcept { return code_; }
    const std::string& service_message() const noexcept { return message_; }

private:
    std::int32_t status_;
    std::string code_;
    std::string message_;
};

// No answer came back (connection, TLS, time limit). The text names the
// method and the URL without its query, which may hold a signature.
BASE_EXCEPTION_CLASS(transport_error, base::exception);

// A setting the client cannot work with (a key that is not Base64, an
// endpoint that is not http:// or https://).
BASE_EXCEPTION_CLASS(invalid_connection, base::exception);

} // namespace azure_blob
