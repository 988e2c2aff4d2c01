/*
 * Carries S3 requests over the shared HTTP transport and translates both ways. perform copies the
 * request and the settings into the transport's own form, receives the body chunk by chunk into
 * either a string or the caller's memory, and returns the status and headers with it. Failures it
 * expects from the transport come out as transport_error with a curl code, while an HTTP error
 * status is an ordinary reply.
 */
#include "s3_client/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "http/exceptions.hpp"
#include "http/perform.hpp"

namespace s3_client {

// Names that differ only in case compare equal, so "ETag" and "etag" are one map key. When one
// name is the start of the other, the shorter sorts first.
bool header_less::operator()(std::string_view a, std::string_view b) const noexcept
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = std::tolower(static_cast<unsigned char>(a[i]));
        const int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

void initialize_transport()
{
    try {
        http::initialize_transport();
    } catch (const http::exception& e) {
        throw transport_error(CURLE_FAILED_INIT, e.what());
    }
}

namespace {

http::method method_of(const std::string& name)
{
    if (name == "GET") {
        return http::method::get;
    }
    if (name == "PUT") {
        return http::method::put;
    }
    if (name == "POST") {
        return http::method::post;
    }
    if (name == "DELETE") {
        return http::method::del;
    }
    if (name == "HEAD") {
        return http::method::head;
    }
    throw transport_error(CURLE_BAD_FUNCTION_ARGUMENT, "the HTTP transport sends no " + name + " requests");
}

} // namespace

// The requests go out through the shared HTTP transport; this adapter keeps
// the S3 client's own contract (no time limit of the whole transfer, a body
// into caller memory, errors that never name the URL's query).
http_reply perform(const http_request& r, const transport_settings& settings)
{
    http::request out;
    out.method = method_of(r.method);
    out.url = r.url;
    for (const auto& [name, value] : r.headers) {
        // A name listed twice goes out once, with its last value.
        out.headers.insert_or_assign(name, value);
    }
    if (out.method == http::method::put || out.method == http::method::post) {
        // Points at the caller's memory, even for an empty body.
        out.borrowed_body = r.body.data() != nullptr ? r.body : std::string_view("", 0);
    }
    out.timeout = std::chrono::milliseconds(0);
    out.connect_timeout = settings.connect_timeout;
    out.idle_timeout = settings.idle_timeout;
    // The largest size_t, which in effect lifts the transport's own limit on the response size.
    out.max_response_bytes = static_cast<std::size_t>(-1);
    out.ca_bundle = settings.ca_file;
    out.ca_path = settings.ca_path;
    out.verify_peer = settings.verify_peer;
    out.follow_redirects = settings.follow_redirects;

    http_reply reply;
    bool overflow = false;
    const auto receive = [&](std::int32_t status, std::string_view chunk) {
        // The body of a status outside 2xx goes into reply.body even when a destination is given,
        // so an error document can be read and never lands in the caller's buffer.
        if (r.destination.empty() || status < 200 || status >= 300) {
            reply.body.append(chunk);
            return true;
        }
        // Subtracting cannot wrap, as destination_bytes never exceeds the size. With 10 bytes of
        // room and 8 filled, a chunk of 3 is refused whole; the earlier 8 stay written.
        if (chunk.size() > r.destination.size() - reply.destination_bytes) {
            overflow = true;
            return false;
        }
        std::copy(chunk.begin(), chunk.end(),
                  r.destination.begin() + static_cast<std::ptrdiff_t>(reply.destination_bytes));
        reply.destination_bytes += chunk.size();
        return true;
    };
    http::streamed_response answer;
    try {
        answer = http::perform_streamed(out, receive);
    } catch (const http::request_failed& e) {
        throw transport_error(e.transport_code(), e.transport_message());
    } catch (const http::invalid_request& e) {
        throw transport_error(CURLE_BAD_FUNCTION_ARGUMENT, e.what());
    }
    // A transfer cut short by the callback must not pass for a complete answer.
    if (overflow) {
        throw transport_error(CURLE_WRITE_ERROR, "the response body is longer than its destination");
    }
    reply.status = answer.answer.status;
    for (auto& [name, value] : answer.answer.headers) {
        reply.headers.insert_or_assign(name, std::move(value));
    }
    return reply;
}

} // namespace s3_client
