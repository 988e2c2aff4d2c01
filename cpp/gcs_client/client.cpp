/*
 * Turns object-storage operations into HTTP requests, and their answers into statuses or parsed
 * values. Each operation builds a call with a target, headers and body and hands it to send, which
 * adds the endpoint and authorization, repeats the request after transient failures and returns
 * the outcome of the last try. The operations check the result before they use the answer, because
 * a failed outcome may carry an error body or none. Progress lives in locals of send; concurrent
 * calls share only the options, with their credentials, and the waiter through which a stop
 * reaches them.
 */
#include "gcs_client/client.hpp"

#include <algorithm>
#include <utility>

#include "base/random.hpp"
#include "http/download_sink.hpp"
#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "http/url_encode.hpp"
#include "icm/json_wrapper/json.hpp"

namespace gcs_client {

struct client::call {
    http::method method = http::method::get;
    // Below the endpoint, encoded, with its query.
    std::string target;
    http::header_map headers;
    std::string body;
    // When set, a 2xx body goes here instead of into the answer.
    std::span<std::uint8_t> destination;
    // send goes by this flag, not by whether destination is empty, so the two are set together.
    bool streamed = false;
};

// Describes one try. stored stays 0 for a call that is not streamed and for a try that ended in an
// exception.
struct client::outcome {
    status result;
    http::response answer;
    std::uint64_t stored = 0;
};

namespace {

std::string object_path(std::string_view bucket, std::string_view object)
{
    return "/storage/v1/b/" + http::url_encode(bucket) + "/o/" + http::url_encode(object);
}

// A missing header and one with an empty value both give an empty string.
std::string header(const http::response& r, std::string_view name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// The service's explanation from an error body, or the HTTP status.
std::string reason_of(const http::response& r)
{
    // An error body need not be JSON; a parse failure is swallowed here so that the caller still
    // gets the status number as text.
    try {
        const auto j = icm::json::parse(r.body);
        if (j["error"]["message"].is_string()) {
            return std::string(j["error"]["message"].get_string());
        }
    } catch (const std::exception&) {
    }
    return "HTTP status " + std::to_string(r.status);
}

// Multipart parts end where the boundary appears, so a candidate that occurs inside the data would
// cut the object short; such a candidate is dropped and a new one drawn.
std::string boundary_for(std::string_view data)
{
    while (true) {
        auto b = "morvenic_" + base::random_string(24, "0123456789abcdefghijklmnopqrstuvwxyz");
        if (data.find(b) == std::string_view::npos) {
            return b;
        }
    }
}

} // namespace

http::retry_policy client_options::retry_for(std::chrono::milliseconds limit)
{
    http::retry_policy p;
    // With a positive limit the count is left open (-1) and time_limit ends the retries; otherwise
    // 0 allows none.
    p.max_retries = limit.count() > 0 ? -1 : 0;
    p.time_limit = limit;
    p.initial_delay = std::chrono::milliseconds(20);
    p.max_delay = std::chrono::milliseconds(1000);
    p.multiplier = 2;
    return p;
}

client::client(client_options options) : options_(std::move(options))
{
    while (!options_.endpoint.empty() && options_.endpoint.back() == '/') {
        options_.endpoint.pop_back();
    }
    // send dereferences auth without a check, so a null pointer is replaced here.
    if (!options_.auth) {
        options_.auth = anonymous_credentials();
    }
}

client::outcome client::send(const call& c) const
{
    http::request r;
    r.method = c.method;
    r.url = options_.endpoint + c.target;
    r.body = c.body;
    r.ca_bundle = options_.ca_bundle;
    r.timeout = options_.request_timeout;
    r.max_response_bytes = std::size_t{1} << 40;
    // Taken once before the loop, so the time handed to the retry policy includes transfers and
    // token fetches as well as pauses.
    const auto started = std::chrono::steady_clock::now();
    std::int64_t retries = 0;
    bool renewed = false;
    while (true) {
        // A fresh outcome for each pass keeps the answer and byte count of an earlier try out of
        // the result.
        outcome o;
        if (waiter_.stopped()) {
            o.result = status{status_code::cancelled, "Mark canceled"};
            return o;
        }
        // Asked again on every try, since a token may change between them. A failure here becomes
        // the result and passes the same transient check as a failed request.
        auto authorization = options_.auth->authorization();
        if (!authorization.ok()) {
            o.result = authorization.error();
        } else {
            // Assigning the whole map also removes the Authorization value of the previous try.
            r.headers = c.headers;
            if (!authorization.value().empty()) {
                r.headers["Authorization"] = authorization.value();
            }
            try {
                if (c.streamed) {
                    // A new sink per try starts again at the beginning of the destination. After a
                    // failure the destination may therefore hold part of a body.
                    http::download_sink sink(c.destination);
                    std::string error_body;
                    auto streamed = http::perform_streamed(r, [&](std::int32_t status, std::string_view chunk) {
                        // Only a 2xx body may reach the destination; an error text is collected
                        // apart for reason_of.
                        if (status >= 200 && status < 300) {
                            return sink.take(chunk);
                        }
                        // The size is tested before appending, so the text can pass 65536 bytes by
                        // part of one chunk. Later chunks are dropped while the transfer goes on.
                        if (error_body.size() < (std::size_t{1} << 16)) {
                            error_body.append(chunk);
                        }
                        return true;
                    });
                    o.answer = std::move(streamed.answer);
                    if (o.answer.status < 200 || o.answer.status >= 300) {
                        o.answer.body = std::move(error_body);
                    }
                    o.stored = sink.stored();
                } else {
                    o.answer = http::perform(r);
                }
                const auto code = code_of_http_status(o.answer.status);
                o.result = code == status_code::ok ? status{} : status{code, reason_of(o.answer)};
            } catch (const http::invalid_request& e) {
                o.result = status{status_code::invalid_argument, e.what()};
            } catch (const http::exception&) {
                // The transport's text may name the URL; it holds no secret,
                // but only the method and the target are reported.
                o.result = status{status_code::unavailable,
                                  "No answer from the storage service for " + std::string(http::method_name(c.method)) +
                                      " " + options_.endpoint + c.target.substr(0, c.target.find('?'))};
            }
        }
        // A refused token is renewed at most once per call, and only if one was sent and the
        // credentials agree to forget it. This repeat skips the pause and does not count as a
        // retry; a second refusal falls through to the checks below.
        if (o.result.code == status_code::unauthenticated && !renewed && authorization.ok() &&
            !authorization.value().empty() && options_.auth->forget(authorization.value())) {
            renewed = true;
            continue;
        }
        // Success leaves here too, as do failures that another try would not mend.
        if (!is_transient(o.result.code)) {
            return o;
        }
        const auto pause = options_.retry.next_delay(retries, std::chrono::steady_clock::now() - started);
        // When the policy gives no further pause or the wait is ended by a stop, the caller gets
        // the last real failure, not a cancellation.
        if (!pause || !waiter_.wait(*pause)) {
            return o;
        }
        ++retries;
    }
}

status_or<object_metadata> client::get_object_metadata(std::string_view bucket, std::string_view object) const
{
    call c;
    c.target = object_path(bucket, object);
    auto o = send(c);
    if (!o.result.ok()) {
        return o.result;
    }
    return parse_object(o.answer.body);
}

status_or<read_result> client::read_object(std::string_view bucket, std::string_view object,
                                           std::optional<std::pair<std::int64_t, std::int64_t>> range) const
{
    call c;
    c.target = object_path(bucket, object) + "?alt=media";
    if (range) {
        // The header's end is inclusive while the range's is not: (100, 200) gives
        // "bytes=100-199", and (100, 0) gives "bytes=100-".
        c.headers["Range"] = "bytes=" + std::to_string(range->first) + "-" +
                             (range->second > 0 ? std::to_string(range->second - 1) : std::string());
    }
    auto o = send(c);
    if (!o.result.ok()) {
        return o.result;
    }
    // Only the body is moved out, so the headers and status of the answer can still be read.
    read_result out{std::move(o.answer.body), header(o.answer, "x-goog-generation")};
    if (range && o.answer.status == 200) {
        // The service sent the whole object: keep the range asked for.
        const auto first = static_cast<std::size_t>(std::max<std::int64_t>(range->first, 0));
        // substr throws for a start beyond the size. A start equal to the size passes and gives an
        // empty body.
        if (first > out.body.size()) {
            return status{status_code::out_of_range, "The range starts past the end of the object"};
        }
        // substr clamps the count: (4, 10) on an 8-byte object asks for 6 bytes and gets 4.
        const auto count =
            range->second > 0 ? static_cast<std::size_t>(range->second - range->first) : std::string::npos;
        out.body = out.body.substr(first, count);
    }
    return out;
}

status_or<std::uint64_t> client::read_object_into(std::string_view bucket, std::string_view object, std::int64_t first,
                                                  std::span<std::uint8_t> destination) const
{
    // No bytes can be asked for with an inclusive end: first 5 and size 0 would give "bytes=5-4".
    if (destination.empty()) {
        return std::uint64_t{0};
    }
    call c;
    c.target = object_path(bucket, object) + "?alt=media";
    c.headers["Range"] = "bytes=" + std::to_string(first) + "-" +
                         std::to_string(first + static_cast<std::int64_t>(destination.size()) - 1);
    c.streamed = true;
    c.destination = destination;
    auto o = send(c);
    if (!o.result.ok()) {
        return o.result;
    }
    // With first 0 a whole-object answer needs no second read, as the destination already holds
    // the object's beginning.
    if (o.answer.status == 200 && first != 0) {
        // The whole object came into the destination: it cannot be cut in
        // place without the bytes before `first`, so it is read again whole.
        auto whole =
            read_object(bucket, object, std::pair(first, first + static_cast<std::int64_t>(destination.size())));
        if (!whole.ok()) {
            return whole.error();
        }
        const auto n = std::min(whole->body.size(), destination.size());
        std::copy_n(whole->body.data(), n, destination.data());
        return static_cast<std::uint64_t>(n);
    }
    // Less than the destination's size when the object ends earlier.
    return o.stored;
}

status_or<object_metadata> client::insert_object(std::string_view bucket, std::string_view object,
                                                 std::string_view data, const insert_options& options) const
{
    // The object's name travels in this JSON part, which is why the upload target names only the
    // bucket.
    auto resource = icm::json::object({{"name", object}});
    if (!options.metadata.empty()) {
        auto meta = icm::json::object();
        for (const auto& [k, v] : options.metadata) {
            meta.set(k, icm::json(v));
        }
        resource.set("metadata", std::move(meta));
    }
    const auto boundary = boundary_for(data);
    call c;
    c.method = http::method::post;
    c.target = "/upload/storage/v1/b/" + http::url_encode(bucket) + "/o?uploadType=multipart";
    // Presence is tested, not the value, so a condition of 0 is still sent.
    if (options.if_generation_match) {
        c.target += "&ifGenerationMatch=" + std::to_string(*options.if_generation_match);
    }
    c.headers["Content-Type"] = "multipart/related; boundary=" + boundary;
    const auto json_part = resource.dump();
    // Room for the whole body in one allocation: the boundary occurs three times and the fixed
    // text around the parts is 109 bytes.
    c.body.reserve(data.size() + json_part.size() + 4 * boundary.size() + 160);
    c.body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + json_part;
    c.body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    c.body.append(data);
    // The line break before the boundary belongs to the delimiter, not to the object, so the data
    // is stored without added bytes; the trailing "--" marks the last boundary.
    c.body += "\r\n--" + boundary + "--\r\n";
    auto o = send(c);
    if (!o.result.ok()) {
        return o.result;
    }
    return parse_object(o.answer.body);
}

status client::delete_object(std::string_view bucket, std::string_view object) const
{
    call c;
    c.method = http::method::del;
    c.target = object_path(bucket, object);
    return send(c).result;
}

// Fetches a single page; the caller continues by passing a page token in the next request. The
// prefix is sent even when empty, the other parameters only when set.
status_or<list_page> client::list_objects(std::string_view bucket, const list_request& request) const
{
    call c;
    c.target = "/storage/v1/b/" + http::url_encode(bucket) + "/o?prefix=" + http::url_encode(request.prefix);
    if (!request.delimiter.empty()) {
        c.target += "&delimiter=" + http::url_encode(request.delimiter);
    }
    if (!request.page_token.empty()) {
        c.target += "&pageToken=" + http::url_encode(request.page_token);
    }
    if (request.max_results > 0) {
        c.target += "&maxResults=" + std::to_string(request.max_results);
    }
    auto o = send(c);
    if (!o.result.ok()) {
        return o.result;
    }
    return parse_list_page(o.answer.body);
}

} // namespace gcs_client
