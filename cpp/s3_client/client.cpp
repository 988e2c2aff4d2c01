/*
 * Talks to an S3-compatible store over HTTP: each operation builds a request from the bucket, the
 * key and its own headers or query, hands it to send, and turns a 2xx reply into a typed result.
 * send holds the shared part, which is signing, transport, error mapping and retries. An outcome
 * gets a result only from a 2xx reply that could be read, or from the whole read of an empty
 * object; otherwise its error tells what went wrong. presign_get signs a URL without sending
 * anything, and disable_requests stops further attempts through waiter_, which send consults.
 */
#include "s3_client/client.hpp"

#include <curl/curl.h>

#include <charconv>

#include "s3_client/digest.hpp"
#include "s3_client/signing.hpp"

namespace s3_client {

retry_strategy::~retry_strategy() = default;
credentials_provider::~credentials_provider() = default;

// The class only declares this type; it is completed here. target_of fills in scheme, host and
// path, and each operation adds its method, headers and query.
struct client::target {
    request_parts parts;
};

namespace {

constexpr std::string_view service = "s3";

// A missing header and one with an empty value look the same to the caller.
std::string header_or_empty(const header_map& h, std::string_view name)
{
    const auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

// Serves both HEAD and GET replies. A length or date that is missing or cannot be read leaves its
// field at the default instead of failing the call.
object_head head_of(const header_map& h)
{
    object_head out;
    const auto length = header_or_empty(h, "Content-Length");
    std::int64_t n = 0;
    if (!length.empty()) {
        // from_chars stops at the first byte that is not a digit, so `12x` gives 12. A value too
        // large for 64 bits reports an error and is ignored, as is a negative one.
        const auto r = std::from_chars(length.data(), length.data() + length.size(), n);
        if (r.ec == std::errc() && n >= 0) {
            out.content_length = n;
        }
    }
    if (const auto when = parse_http_date(header_or_empty(h, "Last-Modified"))) {
        out.last_modified = *when;
    }
    out.etag = header_or_empty(h, "ETag");
    constexpr std::string_view meta = "x-amz-meta-";
    for (const auto& [name, value] : h) {
        // Two names count as equal when neither sorts before the other, so the prefix is compared
        // by the header order itself. The strict size test drops a name that is the bare prefix.
        if (name.size() > meta.size() && !header_less{}(name.substr(0, meta.size()), meta) &&
            !header_less{}(meta, name.substr(0, meta.size()))) {
            std::string key = name.substr(meta.size());
            for (auto& c : key) {
                // Keys are folded so that `Owner` is found as `owner`. The cast to unsigned char
                // is needed because tolower is undefined for negative values other than EOF.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            out.metadata[key] = value;
        }
    }
    return out;
}

} // namespace

// Splits the endpoint once into scheme_, host_ and base_path_, from which target_of builds each
// request. An empty endpoint means the AWS one of the configured region.
client::client(client_configuration configuration, credentials_provider_ptr credentials)
    : configuration_(std::move(configuration))
    , credentials_(std::move(credentials))
{
    std::string endpoint = configuration_.endpoint;
    if (endpoint.empty()) {
        endpoint = "https://s3." + configuration_.region + ".amazonaws.com";
    }
    if (const auto at = endpoint.find("://"); at != std::string::npos) {
        scheme_ = endpoint.substr(0, at);
        endpoint = endpoint.substr(at + 3);
    } else {
        scheme_ = "https";
    }
    const auto slash = endpoint.find('/');
    // Without a slash, substr takes the whole rest; a port stays part of the host.
    host_ = endpoint.substr(0, slash);
    if (slash != std::string::npos) {
        base_path_ = endpoint.substr(slash);
        // target_of writes its own slash after the base path, so trailing ones go: `/store/`
        // becomes `/store`, and a lone `/` becomes empty.
        while (!base_path_.empty() && base_path_.back() == '/') {
            base_path_.pop_back();
        }
    }
}

// With an empty base path, bucket `b` and key `k` give the path `/k` on a host prefixed with `b.`
// in virtual-host style, and `/b/k` on host_ itself otherwise. An empty key addresses the bucket.
client::target client::target_of(const std::string& bucket, const std::string& key) const
{
    target t;
    t.parts.scheme = scheme_;
    if (configuration_.virtual_host && !bucket.empty()) {
        t.parts.host = bucket + "." + host_;
        t.parts.path = base_path_ + "/" + uri_encode(key, false);
    } else {
        t.parts.host = host_;
        // Bucket requests address "/bucket", object requests "/bucket/key".
        t.parts.path = base_path_ + "/" + uri_encode(bucket, true) + (key.empty() ? "" : "/" + uri_encode(key, false));
    }
    return t;
}

// Repeats the request until it succeeds, the error is final or the client is stopped. `failure` is
// cleared on success and otherwise holds the last error. Each attempt uses the same `body` and
// `destination`, so both must stay valid until the return.
http_reply client::send(request_parts parts, std::string_view body, std::span<std::uint8_t> destination,
                        error& failure) const
{
    for (long retries = 0;; ++retries) {
        if (waiter_.stopped()) {
            failure = network_error("the client is stopped");
            return {};
        }
        // Each attempt signs a fresh copy, because the signature depends on the current time and
        // the provider is asked for credentials again. Signing `parts` itself would carry over
        // what an earlier attempt added.
        request_parts signed_parts = parts;
        http_reply reply;
        // Tells a reply with an error status from an attempt that threw, for which the handlers
        // have already set `failure`.
        bool answered = false;
        try {
            const credentials c = credentials_ ? credentials_->get() : credentials{};
            // Without credentials anywhere the request goes out anonymous,
            // as public buckets take them.
            if (!c.access_key_id.empty()) {
                sign_request(signed_parts, c, configuration_.region, service, std::chrono::system_clock::now());
            }
            http_request r;
            r.method = signed_parts.method;
            r.url = request_url(signed_parts);
            r.headers = std::move(signed_parts.headers);
            r.body = body;
            r.destination = destination;
            reply = perform(r, configuration_.transport);
            answered = true;
        } catch (const transport_error& e) {
            failure = network_error(e.what());
            if (!destination.empty() && e.code() == CURLE_WRITE_ERROR) {
                // A body longer than its destination: sending again will not
                // make it shorter.
                failure.exception_name = std::string(destination_overflow_code);
                failure.retryable = retry_kind::not_retryable;
                return reply;
            }
        } catch (const std::exception& e) {
            // Exceptions from the credentials provider land here too. They are marked as not
            // retryable before the strategy is asked.
            failure = network_error(e.what());
            failure.retryable = retry_kind::not_retryable;
        }
        if (answered) {
            if (reply.status >= 200 && reply.status < 300) {
                // Clears what an earlier failed attempt left behind.
                failure = error{};
                return reply;
            }
            failure = error_from_reply(reply.status, reply.body, header_or_empty(reply.headers, "x-amz-request-id"));
            if (reply.status == 416) {
                // The caller decides what an unsatisfiable range means.
                return reply;
            }
        }
        // `retries` is 0 after the first attempt, so the strategy sees how many repeats came
        // before. Without a strategy there is a single attempt.
        const auto& strategy = configuration_.retry;
        if (!strategy || !strategy->should_retry(failure, retries)) {
            return reply;
        }
        const auto delay = std::chrono::milliseconds(strategy->delay_before_next_retry_ms(failure, retries));
        // A wait that returns false gives up the repeat, and the caller gets the last failure.
        if (!waiter_.wait(delay)) {
            return reply;
        }
    }
}

outcome<object_head> client::head_object(const std::string& bucket, const std::string& key) const
{
    auto t = target_of(bucket, key);
    t.parts.method = "HEAD";
    outcome<object_head> out;
    const auto reply = send(std::move(t.parts), {}, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        // A HEAD reply carries no body, so the whole result comes from its headers.
        out.result = head_of(reply.headers);
    }
    return out;
}

outcome<object_body> client::get_object(const std::string& bucket, const std::string& key, const std::string& range,
                                        std::span<std::uint8_t> destination) const
{
    auto t = target_of(bucket, key);
    t.parts.method = "GET";
    if (!range.empty()) {
        t.parts.headers.emplace_back("Range", range);
    }
    outcome<object_body> out;
    auto reply = send(std::move(t.parts), {}, destination, out.error);
    // An empty object has no byte 0, so `bytes=0-` cannot be satisfied and the server answers 416.
    // That becomes a success with no bytes, status 200 and a default head; for any other range the
    // 416 stays an error.
    if (reply.status == 416 && range == "bytes=0-") {
        // A whole read of an object of no bytes.
        object_body body;
        body.status = 200;
        out.result = std::move(body);
        out.error = error{};
        return out;
    }
    if (reply.status >= 200 && reply.status < 300) {
        object_body body;
        body.head = head_of(reply.headers);
        // The bytes are moved out, which is why `reply` is not const here as it is in the other
        // operations.
        body.bytes = std::move(reply.body);
        body.destination_bytes = reply.destination_bytes;
        body.status = reply.status;
        out.result = std::move(body);
    }
    return out;
}

outcome<put_result> client::put_object(const std::string& bucket, const std::string& key, std::string_view body,
                                       const put_options& options) const
{
    auto t = target_of(bucket, key);
    t.parts.method = "PUT";
    t.parts.headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (options.if_none_match) {
        t.parts.headers.emplace_back("If-None-Match", *options.if_none_match);
    }
    if (options.if_match) {
        t.parts.headers.emplace_back("If-Match", *options.if_match);
    }
    // head_of takes this prefix off again and folds the name, so `Owner` written here reads back
    // as `owner`.
    for (const auto& [name, value] : options.metadata) {
        t.parts.headers.emplace_back("x-amz-meta-" + name, value);
    }
    outcome<put_result> out;
    const auto reply = send(std::move(t.parts), body, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        out.result = put_result{header_or_empty(reply.headers, "ETag")};
    }
    return out;
}

outcome<nothing> client::delete_object(const std::string& bucket, const std::string& key) const
{
    auto t = target_of(bucket, key);
    t.parts.method = "DELETE";
    outcome<nothing> out;
    const auto reply = send(std::move(t.parts), {}, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        // The reply holds nothing to return; the empty value only marks success.
        out.result = nothing{};
    }
    return out;
}

// All keys go into one request. S3 takes at most 1000 keys per call, so splitting a longer list is
// up to the caller.
outcome<std::vector<std::string>> client::delete_objects(const std::string& bucket,
                                                         const std::vector<std::string>& keys) const
{
    auto t = target_of(bucket, "");
    t.parts.method = "POST";
    t.parts.query.emplace_back("delete", "");
    // The body is built first because its checksum and length go into the headers. It must also
    // outlive send, which gets only a view of it.
    const std::string body = delete_objects_body(keys);
    t.parts.headers.emplace_back("Content-MD5", content_md5(body));
    t.parts.headers.emplace_back("Content-Type", "application/xml");
    t.parts.headers.emplace_back("Content-Length", std::to_string(body.size()));
    outcome<std::vector<std::string>> out;
    const auto reply = send(std::move(t.parts), body, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        try {
            // S3 answers 200 even when single keys could not be deleted, so a result alone does
            // not mean full success: the caller has to look at its entries.
            out.result = parse_delete_errors(reply.body);
        } catch (const malformed_reply& e) {
            // send cleared the error for the 2xx status, so an unreadable body has to set it
            // again; the result stays unset.
            out.error = network_error(e.what());
            out.error.type = errors::internal_failure;
        }
    }
    return out;
}

// Fetches one page; to go on, the caller passes the token from the page before. Empty optional
// arguments are left out of the query, while the prefix is sent even when empty.
outcome<list_page> client::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                           const std::string& delimiter, const std::string& continuation_token,
                                           const std::string& start_after) const
{
    auto t = target_of(bucket, "");
    t.parts.method = "GET";
    t.parts.query.emplace_back("list-type", "2");
    t.parts.query.emplace_back("prefix", prefix);
    if (!delimiter.empty()) {
        t.parts.query.emplace_back("delimiter", delimiter);
    }
    if (!continuation_token.empty()) {
        t.parts.query.emplace_back("continuation-token", continuation_token);
    }
    if (!start_after.empty()) {
        t.parts.query.emplace_back("start-after", start_after);
    }
    outcome<list_page> out;
    const auto reply = send(std::move(t.parts), {}, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        try {
            out.result = parse_list_page(reply.body);
        } catch (const malformed_reply& e) {
            out.error = network_error(e.what());
            out.error.type = errors::internal_failure;
        }
    }
    return out;
}

outcome<std::string> client::get_bucket_location(const std::string& bucket) const
{
    auto t = target_of(bucket, "");
    t.parts.method = "GET";
    // The bare query key selects the location; without it the same GET on the bucket would ask for
    // a listing.
    t.parts.query.emplace_back("location", "");
    outcome<std::string> out;
    const auto reply = send(std::move(t.parts), {}, {}, out.error);
    if (reply.status >= 200 && reply.status < 300) {
        try {
            out.result = parse_bucket_location(reply.body);
        } catch (const malformed_reply& e) {
            out.error = network_error(e.what());
            out.error.type = errors::internal_failure;
        }
    }
    return out;
}

// send is not involved, so nothing is retried, a stopped client can still presign, and an
// exception from the provider reaches the caller.
std::string client::presign_get(const std::string& bucket, const std::string& key, std::int64_t expires_seconds) const
{
    auto t = target_of(bucket, key);
    t.parts.method = "GET";
    const credentials c = credentials_ ? credentials_->get() : credentials{};
    return presign_url(std::move(t.parts), c, configuration_.region, service, std::chrono::system_clock::now(),
                       expires_seconds);
}

// send checks waiter_ before each attempt and waits on it between two, so no new attempt starts
// after this. perform is not handed waiter_, so a transfer already running is not interrupted
// through it.
void client::disable_requests() const
{
    waiter_.stop();
}

} // namespace s3_client
