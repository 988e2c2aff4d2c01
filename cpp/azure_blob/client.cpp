/*
 * Turns blob operations into HTTP requests and their answers into results. Each operation fills a
 * call and hands it to send, which builds the URL, authorizes, performs and retries the request,
 * and returns 2xx answers only; everything else leaves it as an exception. The constructor
 * normalizes the endpoint and decodes the key once, and the later steps rely on both. A key takes
 * precedence over the other ways of authorizing. The state shared between threads is the waiter,
 * through which stop ends waits, and the counter behind batch boundaries.
 */
#include "azure_blob/client.hpp"

#include <atomic>
#include <unistd.h>
#include <utility>
#include <vector>

#include "azure_blob/api_version.hpp"
#include "azure_blob/http_date.hpp"
#include "azure_blob/invalid_answer.hpp"
#include "azure_blob/service_error.hpp"
#include "azure_blob/shared_key.hpp"
#include "base/base64.hpp"
#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "http/url_encode.hpp"

namespace azure_blob {

// What one operation asks of send. The body is a view, so the buffer behind it must live until
// send returns; the defaults describe a GET whose answer may hold up to 64 MiB.
struct client::call {
    http::method method = http::method::get;
    std::string container;
    // Unencoded; empty for container requests.
    std::string blob;
    // Names and values are kept unencoded: send encodes them for the URL but passes them as they
    // are to the signing code.
    std::vector<query_parameter> query;
    http::header_map headers;
    std::string_view body;
    std::size_t max_response_bytes = std::size_t{64} << 20;
};

struct client::answer {
    http::response response;
};

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Each "/"-separated segment percent-encoded, the separators kept.
std::string encode_path(std::string_view path)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        // Empty segments survive: "a//b" is split into "a", "" and "b" and comes back with both
        // slashes, so the blob name keeps its shape.
        const auto slash = path.find('/', start);
        out += http::url_encode(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Statuses worth another try. Others, such as 404 or 412, are reported after the first answer.
bool transient(std::int32_t status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string header(const http::response& r, std::string_view name)
{
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// A missing header reads as empty text, which parse_http_date refuses, so absent and malformed
// dates both end in invalid_answer.
std::chrono::system_clock::time_point modified_of(const http::response& r)
{
    const auto t = parse_http_date(header(r, "Last-Modified"));
    if (!t) {
        throw invalid_answer("the answer has no valid Last-Modified header");
    }
    return *t;
}

} // namespace

std::string_view bare_container(std::string_view container) noexcept
{
    while (!container.empty() && container.back() == '/') {
        container.remove_suffix(1);
    }
    return container;
}

http::retry_policy connection::default_retry()
{
    http::retry_policy p;
    p.max_retries = 5;
    p.initial_delay = std::chrono::milliseconds(1000);
    // With the cap equal to the first delay, waits have no room to grow beyond 1 s.
    p.max_delay = p.initial_delay;
    return p;
}

client::client(connection c) : connection_(std::move(c))
{
    // blob_url adds its own "/" after the endpoint, so trailing ones are removed first. This must
    // also precede the cut of endpoint_path_ below, which would otherwise keep them.
    while (!connection_.endpoint.empty() && connection_.endpoint.back() == '/') {
        connection_.endpoint.pop_back();
    }
    if (!starts_with(connection_.endpoint, "http://") && !starts_with(connection_.endpoint, "https://")) {
        throw invalid_connection("The Azure blob endpoint must begin with http:// or https://");
    }
    // send appends "?" and the query to the URL itself, and the URL is quoted in error texts, so
    // neither a query nor user information may be part of the endpoint.
    if (connection_.endpoint.find_first_of("?#@") != std::string::npos) {
        throw invalid_connection("The Azure blob endpoint must not carry a query or credentials");
    }
    const auto host_start = connection_.endpoint.find("://") + 3;
    const auto path_start = connection_.endpoint.find('/', host_start);
    endpoint_path_ = path_start == std::string::npos ? std::string() : connection_.endpoint.substr(path_start);
    if (!connection_.account_key.empty()) {
        key_bytes_ = base::base64_decode(connection_.account_key);
        // An empty key_bytes_ means "no key" everywhere else. Without this check a key that
        // decodes to nothing would quietly switch the client to another way of authorizing.
        if (key_bytes_.empty()) {
            throw invalid_connection("The Azure account key is not Base64 text");
        }
    }
}

std::string client::blob_url(std::string_view container, std::string_view blob) const
{
    // The container may come with or without its trailing slash. An empty blob name leaves the URL
    // of the container itself.
    std::string url = connection_.endpoint + "/" + http::url_encode(bare_container(container));
    if (!blob.empty()) {
        url += "/" + encode_path(blob);
    }
    return url;
}

// Tries the call until it gets a 2xx answer, a failure that is not transient, or no further try
// from the retry policy. The URL and body are built once; headers are built anew for each try.
client::answer client::send(const call& c) const
{
    const std::string plain_url = blob_url(c.container, c.blob);
    std::string query_text;
    for (const auto& [name, value] : c.query) {
        query_text += (query_text.empty() ? "" : "&") + http::url_encode(name) + "=" + http::url_encode(value);
    }
    // The token is already query text and is appended without encoding, since encoding it again
    // would change its signature. It is not part of c.query.
    if (key_bytes_.empty() && !connection_.sas_token.empty()) {
        query_text += (query_text.empty() ? "" : "&") + connection_.sas_token;
    }
    http::request r;
    r.method = c.method;
    r.url = query_text.empty() ? plain_url : plain_url + "?" + query_text;
    r.body = std::string(c.body);
    r.max_response_bytes = c.max_response_bytes;
    // No limit on the whole transfer: the connection and idle limits bound
    // a request that makes no progress.
    r.timeout = std::chrono::milliseconds(0);
    r.connect_timeout = connection_.connect_timeout;
    r.idle_timeout = connection_.idle_timeout;
    // Taken before the first try, so the time given to the policy covers all tries and the waits
    // between them.
    const auto started = std::chrono::steady_clock::now();
    // Whether another try follows the failure of try number `retries` + 1,
    // after the policy's delay.
    const auto retried = [&](std::int64_t retries) {
        // No delay means the policy grants no further try. A wait that returns false has the same
        // effect, and the caller then reports the failure at hand.
        const auto delay = connection_.retry.next_delay(retries, std::chrono::steady_clock::now() - started);
        return delay && waiter_.wait(*delay);
    };
    for (std::int64_t retries = 0;; ++retries) {
        // Checked before every try, the first included, so a stopped client refuses new calls as
        // well as repeats.
        if (waiter_.stopped()) {
            throw transport_error("[Azure] The blob client is stopped; no request is sent for " +
                                  std::string(http::method_name(c.method)) + " " + plain_url);
        }
        // Starting again from the call's headers drops the previous Authorization. The date is
        // renewed for each try, and the signature has to be computed after it because the signing
        // code reads these headers.
        r.headers = c.headers;
        r.headers["x-ms-version"] = std::string(api_version);
        r.headers["x-ms-date"] = format_http_date(std::chrono::system_clock::now());
        // Sent for an empty body too: create_container goes out with "0".
        if (c.method == http::method::put || c.method == http::method::post) {
            r.headers["Content-Length"] = std::to_string(c.body.size());
        }
        if (!key_bytes_.empty()) {
            const std::string path = endpoint_path_ + plain_url.substr(connection_.endpoint.size());
            const auto text = shared_key_string_to_sign(http::method_name(c.method), r.headers,
                                                        connection_.account_name, path, c.query);
            r.headers["Authorization"] =
                "SharedKey " + connection_.account_name + ":" + hmac_sha256_base64(key_bytes_, text);
        } else if (connection_.bearer_token) {
            r.headers["Authorization"] = "Bearer " + connection_.bearer_token();
        }
        http::response response;
        try {
            response = http::perform(r);
        } catch (const http::request_failed&) {
            if (retried(retries)) {
                continue;
            }
            // The transport's text names the URL with its query, which may
            // hold a signature: only the plain URL is reported.
            throw transport_error("[Azure] No answer from the blob service for " +
                                  std::string(http::method_name(c.method)) + " " + plain_url);
        }
        if (response.status >= 200 && response.status < 300) {
            return answer{std::move(response)};
        }
        // The status is tested first, so a lasting rejection causes no wait. When the tries are
        // used up, a transient status falls through and is reported as service_error with its real
        // code.
        if (transient(response.status) && retried(retries)) {
            continue;
        }
        auto body = parse_error_body(response.body);
        // An answer to HEAD has no body, so for properties the error code can come only from the
        // header.
        if (body.code.empty()) {
            body.code = header(response, "x-ms-error-code");
        }
        throw service_error(response.status, std::move(body.code), std::move(body.message));
    }
}

blob_properties client::properties(std::string_view container, std::string_view blob) const
{
    call c;
    c.method = http::method::head;
    c.container = container;
    c.blob = blob;
    const auto a = send(c);
    blob_properties p;
    const auto length = header(a.response, "Content-Length");
    try {
        p.size = std::stoull(length);
    } catch (const std::exception&) {
        throw invalid_answer("the properties have no valid Content-Length");
    }
    p.last_modified = modified_of(a.response);
    p.etag = header(a.response, "ETag");
    p.blob_type = header(a.response, "x-ms-blob-type");
    return p;
}

downloaded client::download(std::string_view container, std::string_view blob, std::int64_t offset,
                            std::optional<std::int64_t> length) const
{
    call c;
    c.container = container;
    c.blob = blob;
    // The range end is inclusive: offset 100 with length 50 gives "bytes=100-149", and without a
    // length "bytes=100-". Reading a whole blob from 0 sends no range.
    if (offset != 0 || length) {
        c.headers["x-ms-range"] =
            "bytes=" + std::to_string(offset) + "-" + (length ? std::to_string(offset + *length - 1) : std::string());
    }
    // A given length also caps the answer. Without one the largest size_t replaces the 64 MiB
    // default, so large blobs are not refused.
    c.max_response_bytes = length ? static_cast<std::size_t>(*length) : static_cast<std::size_t>(-1);
    auto a = send(c);
    return downloaded{std::move(a.response.body), header(a.response, "ETag")};
}

uploaded client::upload(std::string_view container, std::string_view blob, std::string_view data,
                        const upload_condition& condition) const
{
    call c;
    c.method = http::method::put;
    c.container = container;
    c.blob = blob;
    c.body = data;
    c.headers["x-ms-blob-type"] = "BlockBlob";
    // An unmet condition is not a separate result: the service's rejection reaches the caller as
    // service_error.
    if (condition.only_if_absent) {
        c.headers["If-None-Match"] = "*";
    }
    if (!condition.if_match.empty()) {
        c.headers["If-Match"] = condition.if_match;
    }
    const auto a = send(c);
    return uploaded{header(a.response, "ETag"), modified_of(a.response)};
}

void client::remove(std::string_view container, std::string_view blob) const
{
    call c;
    c.method = http::method::del;
    c.container = container;
    c.blob = blob;
    (void)send(c);
}

std::vector<batch_outcome> client::remove_batch(std::string_view container, const std::vector<std::string>& blobs) const
{
    if (blobs.empty() || blobs.size() > batch_limit) {
        throw invalid_connection("A batch holds 1 to " + std::to_string(batch_limit) + " deletes");
    }
    // Shared by all clients of the process and atomic, so concurrent batches get different
    // boundaries; process 4711 starts with "batch_4711_1".
    static std::atomic<std::uint64_t> counter{0};
    const std::string boundary = "batch_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    const auto date = format_http_date(std::chrono::system_clock::now());
    std::string body;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const std::string path =
            endpoint_path_ + "/" + http::url_encode(bare_container(container)) + "/" + encode_path(blobs[i]);
        // These are the headers that get signed for the part. The text written below must carry
        // the same date and length, or the signature would not match.
        http::header_map headers{{"x-ms-date", date}, {"Content-Length", "0"}};
        body += "--" + boundary + "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n";
        body += "Content-ID: " + std::to_string(i) + "\r\n\r\n";
        body += "DELETE " + path + " HTTP/1.1\r\nx-ms-date: " + date + "\r\n";
        if (!key_bytes_.empty()) {
            const auto text = shared_key_string_to_sign("DELETE", headers, connection_.account_name, path, {});
            body += "Authorization: SharedKey " + connection_.account_name + ":" +
                    hmac_sha256_base64(key_bytes_, text) + "\r\n";
        } else if (connection_.bearer_token) {
            // Each delete is authorized on its own, so the token function is called once per blob
            // and once more when send issues the batch request.
            body += "Authorization: Bearer " + connection_.bearer_token() + "\r\n";
        }
        body += "Content-Length: 0\r\n\r\n";
    }
    body += "--" + boundary + "--\r\n";
    call c;
    c.method = http::method::post;
    c.container = container;
    c.query = {{"restype", "container"}, {"comp", "batch"}};
    c.headers["Content-Type"] = "multipart/mixed; boundary=" + boundary;
    // c.body only views the local string, which must therefore stay unchanged until send returns.
    c.body = body;
    const auto a = send(c);
    auto outcomes = parse_batch_answer(a.response.body, multipart_boundary(header(a.response, "Content-Type")));
    // Callers match outcomes to names by position, so a differing count is refused rather than
    // returned.
    if (outcomes.size() != blobs.size()) {
        throw invalid_answer("the batch answer holds " + std::to_string(outcomes.size()) + " parts for " +
                             std::to_string(blobs.size()) + " deletes");
    }
    return outcomes;
}

list_page client::list(std::string_view container, const list_request& request) const
{
    call c;
    c.container = container;
    c.query = {{"restype", "container"}, {"comp", "list"}};
    // Fields left at their defaults are not sent, which leaves the choice to the service.
    if (!request.prefix.empty()) {
        c.query.emplace_back("prefix", request.prefix);
    }
    if (!request.delimiter.empty()) {
        c.query.emplace_back("delimiter", request.delimiter);
    }
    if (!request.marker.empty()) {
        c.query.emplace_back("marker", request.marker);
    }
    if (request.max_results > 0) {
        c.query.emplace_back("maxresults", std::to_string(request.max_results));
    }
    if (request.include_metadata) {
        c.query.emplace_back("include", "metadata");
    }
    const auto a = send(c);
    return parse_list_page(a.response.body);
}

void client::create_container(std::string_view container) const
{
    call c;
    c.method = http::method::put;
    c.container = container;
    c.query = {{"restype", "container"}};
    try {
        (void)send(c);
    } catch (const service_error& e) {
        // 409 is the conflict answer for an existing container and counts as success; other
        // rejections are passed on.
        if (e.status() != 409) {
            throw;
        }
    }
}

} // namespace azure_blob
