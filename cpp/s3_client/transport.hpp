#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "s3_client/exceptions.hpp"
#include "s3_client/signing.hpp"

namespace s3_client {

struct header_less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
// Response headers, one value per name, names without regard to case.
using header_map = std::map<std::string, std::string, header_less>;

struct transport_settings {
    std::chrono::milliseconds connect_timeout{8000};
    // A transfer that moves no byte for this long fails.
    std::chrono::milliseconds idle_timeout{8000};
    std::string ca_file;
    std::string ca_path;
    bool verify_peer = true;
    bool follow_redirects = false;
};

struct http_request {
    std::string method = "GET";
    std::string url;
    name_value_list headers;
    // Sent for PUT and POST; the memory stays the caller's.
    std::string_view body;
    // When not empty the body of a 2xx answer goes here instead of `reply.body`;
    // a longer body fails the transfer, nothing is written past the end.
    std::span<std::uint8_t> destination;
};

struct http_reply {
    int status = 0;
    header_map headers;
    std::string body;
    // Bytes written into the request's destination.
    std::size_t destination_bytes = 0;
};

// The transfer produced no answer (connection, TLS, time-out, or a body
// longer than its destination). The text names the transport's reason, never
// the URL's query or a header value.
class transport_error : public exception {
public:
    transport_error(int code, const std::string& text) : exception(text), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Sends the request on the calling thread and waits for the answer. Every
// status is an answer. Safe from several threads at once; each thread keeps
// its own connection, dropped after a fork.
http_reply perform(const http_request& r, const transport_settings& s);

// Runs the transport's process-wide start-up once; throws on failure and
// lets a later call try again.
void initialize_transport();

} // namespace s3_client
