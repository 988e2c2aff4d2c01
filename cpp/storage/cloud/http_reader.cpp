/*
 * Turns reads, size queries and listings into HTTP requests that run on the storage queue. A
 * method that needs the server packs URL and path into a target and queues a lambda; the helpers
 * then build the request, perform it and turn a bad status or a missing answer into an exception,
 * which fails the promise. Ranged reads share ranged_get, which streams the bytes into an
 * http_range_body and checks the answer before the bytes are handed on. Ranges are half-open, and
 * an end of 0 means up to the end of the resource.
 */
#include "storage/cloud/http_reader.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "async/bg_queue_promise.hpp"
#include "base/certificate_bundle.hpp"
#include "http/exceptions.hpp"
#include "http/perform.hpp"
#include "storage/cloud/http_listing.hpp"
#include "storage/cloud/http_range_body.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/impl/chain.hpp"
#include "storage/dispatch/work_queues.hpp"

namespace storage {

namespace {

// Index 8 is the length of "https://": the slashes of the scheme are never
// taken for the start of the path.
constexpr std::size_t path_search_start = 8;

std::size_t origin_length(const std::string& url)
{
    if (url.size() <= path_search_start) {
        return url.size();
    }
    const auto slash = url.find('/', path_search_start);
    return slash == std::string::npos ? url.size() : slash;
}

// What a queued request needs of its reader, copied so that it never
// touches the reader.
struct target {
    std::string url;
    std::string path;
    std::shared_ptr<const http_reader::impl> impl;
};

http::request plain_request(http::method method, const target& t)
{
    http::request r;
    r.method = method;
    r.url = t.url;
    r.ca_bundle = t.impl->ca_bundle;
    // Reads of large objects take as long as they take; the transport's
    // connect limit still applies.
    r.timeout = std::chrono::milliseconds(0);
    return r;
}

// HTTP ranges include their last byte, so the exclusive end is lowered by one: [5, 10) becomes
// "bytes=5-9". An end of 0 gives the open form, as in "bytes=5-".
std::string range_value(byte_range range)
{
    const auto [start, end] = range;
    return end == 0 ? fmt::format("bytes={}-", start) : fmt::format("bytes={}-{}", start, end - 1);
}

// An end equal to the start passes as an empty range, and [5, 0) passes because 0 stands for an
// open end; [5, 3) and negative bounds are refused.
void check_range(const std::string& path, byte_range range)
{
    const auto [start, end] = range;
    if (start < 0 || end < 0 || (end > 0 && end < start)) {
        throw reader_error(path, 400, fmt::format("invalid byte range [{}, {})", start, end));
    }
}

// The transfer got no answer at all.
[[noreturn]] void no_answer(const target& t, const http::request_failed& e)
{
    const auto& parameters = e.parameters();
    const auto message = parameters.find("message");
    throw reader_error(t.path, 0, message == parameters.end() ? std::string(e.what()) : message->second);
}

// The first byte of a 206 answer's "Content-Range: bytes first-last/size".
std::optional<std::int64_t> content_range_start(const http::header_map& headers)
{
    const auto it = headers.find("Content-Range");
    if (it == headers.end()) {
        return std::nullopt;
    }
    std::string_view value = it->second;
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    std::int64_t first = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (error != std::errc() || end == value.data() + value.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

// Judges the answer to a ranged GET whose body went into `body`; throws
// the error the caller is to see.
void check_ranged_answer(const target& t, byte_range range, const http::streamed_response& got,
                         const http_range_body& body)
{
    // The status is judged before the length: take keeps nothing of an answer outside 200 to 299,
    // so an error would otherwise be reported as a short read.
    const auto status = got.answer.status;
    if (status == 404) {
        throw storage_key_not_found("Can't fetch resource - " + t.url + " ");
    }
    if (status >= 300 && status <= 399) {
        // The target of a redirect may carry a token: it is not repeated.
        throw reader_error(t.path, status, "the server answered with a redirect, which is not followed");
    }
    if (status < 200 || status > 299) {
        throw reader_error(t.path, status, "");
    }
    if (status == 206) {
        // A header that is absent or cannot be read is let pass; only a start that was read and
        // differs is an error. Without this test the bytes of another range could be returned,
        // because a 206 body is stored without skipping.
        const auto first = content_range_start(got.answer.headers);
        if (first && *first != range.first) {
            throw reader_error(t.path, status,
                               fmt::format("the answer holds the bytes from {}, not from {}", *first, range.first));
        }
    }
    if (!body.complete(status)) {
        throw reader_error(
            t.path, status,
            fmt::format("the answer ended early: {} bytes of the range from {} arrived", body.kept(), range.first));
    }
}

// Sends the ranged GET of `t`, keeping the range's bytes in `body`.
http::streamed_response ranged_get(const target& t, byte_range range, http_range_body& body)
{
    auto r = plain_request(http::method::get, t);
    r.headers.emplace("Range", range_value(range));
    http::streamed_response got;
    try {
        // Once a bounded range is full, take returns false and the transfer ends, which spares
        // reading the rest of a whole-resource answer. The status and headers in got are still
        // needed for the check below.
        got = http::perform_streamed(
            r, [&body](std::int32_t status, std::string_view chunk) { return body.take(status, chunk); });
    } catch (const http::request_failed& e) {
        no_answer(t, e);
    }
    check_ranged_answer(t, range, got, body);
    return got;
}

// A range of no bytes asks nothing of the server ("bytes=5-4" is not a
// range it would honour).
bool is_empty_range(byte_range range)
{
    // [0, 0) is not empty: with an end of 0 it asks for the whole resource.
    return range.second > 0 && range.second == range.first;
}

std::optional<std::uint64_t> range_length(byte_range range)
{
    if (range.second == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(range.second - range.first);
}

base::read_buffer owned_buffer(std::string&& bytes)
{
    return base::read_buffer::of_string(std::make_shared<const std::string>(std::move(bytes)));
}

// The text "abc" in quotes becomes abc, and the weak form W/"abc" becomes W/abc.
std::string without_quotes(std::string text)
{
    std::erase(text, '"');
    return text;
}

std::optional<std::uint64_t> content_length(const http::header_map& headers)
{
    const auto it = headers.find("Content-Length");
    if (it == headers.end()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto& text = it->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number has to be the whole text: "12, 12" or a value that overflows counts as no length
    // rather than as a wrong one.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

std::int64_t head_length(const target& t)
{
    http::response answer;
    try {
        answer = http::perform(plain_request(http::method::head, t));
    } catch (const http::request_failed& e) {
        no_answer(t, e);
    }
    const auto status = answer.status;
    if (status == 404 || status == 410) {
        return -1;
    }
    if (status < 200 || status > 299) {
        throw reader_error(t.path, status,
                           status <= 399 ? "the server answered with a redirect, which is not followed" : "");
    }
    const auto size = content_length(answer.headers);
    // A size above the largest signed 64-bit value would turn negative in the cast below, and a
    // negative length is how a missing resource is told.
    if (!size || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw reader_error(t.path, status, "the server does not tell the size of the resource");
    }
    return static_cast<std::int64_t>(*size);
}

// The body of the listing answer; empty when the server answered 404.
std::optional<std::string> listing_body(const target& t)
{
    auto r = plain_request(http::method::get, t);
    r.url += "?list";
    http::response answer;
    try {
        answer = http::perform(r);
    } catch (const http::request_failed& e) {
        no_answer(t, e);
    }
    // No body differs from an empty one: the callers turn the first into an empty listing without
    // parsing, while an empty body still goes to the parser.
    if (answer.status == 404) {
        return std::nullopt;
    }
    if (answer.status < 200 || answer.status > 299) {
        throw reader_error(t.path, answer.status, "");
    }
    return std::move(answer.body);
}

template <typename F>
auto on_storage_queue(F&& work, std::int32_t priority = async::urgent_priority)
{
    return async::run_on_bg_queue(storage_work_queue(), std::forward<F>(work), priority);
}

} // namespace

// Members are initialised in the order of their declaration, so origin_ is ready when base_path_
// is cut off behind it. Joined again, the two give back the URL unchanged.
http_reader::http_reader(const std::string& url, settings_map settings)
    : origin_(url.substr(0, origin_length(url)))
    , base_path_(url.substr(origin_.size()))
    , settings_(std::move(settings))
    , impl_(std::make_shared<const impl>(impl{base::ca_bundle_path()}))
{
}

async::promise<std::int64_t> http_reader::length(const std::string& path)
{
    return on_storage_queue([t = target{url() + path, path, impl_}] { return head_length(t); });
}

async::promise<meta_list> http_reader::list(const std::string& path)
{
    return on_storage_queue([t = target{url() + path, path, impl_}] {
        const auto body = listing_body(t);
        return body ? parse_http_listing(*body, t.path) : meta_list{};
    });
}

// A 404 still reaches the callback, as an empty list.
async::promise<void> http_reader::list_iter(const std::string& path, list_callback callback)
{
    return storage::impl::chain<void>(list(path), [callback = std::move(callback)](meta_list all) { callback(all); });
}

async::promise<dir_list> http_reader::list_dirs(const std::string& path)
{
    return on_storage_queue([t = target{url() + path, path, impl_}] {
        const auto body = listing_body(t);
        return body ? parse_http_dir_listing(*body, t.path) : dir_list{};
    });
}

async::promise<base::read_buffer> http_reader::get(const std::string& path, byte_range range, fetch_options options)
{
    // An invalid range throws from the call itself, before there is a promise; failures of the
    // request come through the promise.
    check_range(path, range);
    if (is_empty_range(range)) {
        return async::make_fulfilled_promise(base::read_buffer());
    }
    return on_storage_queue(
        [t = target{url() + path, path, impl_}, range] {
            http_range_body body(range.first, range_length(range));
            ranged_get(t, range, body);
            return owned_buffer(std::move(body.owned()));
        },
        options.priority);
}

async::promise<void> http_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                                byte_range range, fetch_options options) const
{
    check_range(path, range);
    if (destination.empty()) {
        return async::make_fulfilled_void();
    }
    // The lambda never reads owner: holding it keeps the destination's memory alive until the
    // request is over, even if the caller has let go of it.
    return on_storage_queue(
        [t = target{url() + path, path, impl_}, destination, range, owner = options.destination_owner] {
            // The number of bytes to keep comes from the destination's size, not from the range's
            // end, which only shapes the Range header. With a destination of 100 bytes and the
            // range [0, 0), the first 100 bytes are stored and the transfer ends there.
            http_range_body body(range.first, destination);
            try {
                ranged_get(t, range, body);
            } catch (...) {
                // What a failed read leaves must not pass for the resource's
                // bytes.
                std::memset(destination.data(), 0, destination.size());
                throw;
            }
        },
        options.priority);
}

async::promise<download_result> http_reader::get_with_etag(const std::string& path, byte_range range,
                                                           fetch_options options)
{
    check_range(path, range);
    if (is_empty_range(range)) {
        return async::make_fulfilled_promise(download_result{});
    }
    return on_storage_queue(
        [t = target{url() + path, path, impl_}, range] {
            http_range_body body(range.first, range_length(range));
            const auto got = ranged_get(t, range, body);
            const auto etag = got.answer.headers.find("ETag");
            return download_result{owned_buffer(std::move(body.owned())),
                                   etag == got.answer.headers.end() ? std::string() : without_quotes(etag->second)};
        },
        options.priority);
}

std::shared_ptr<reader> http_reader::subpath(const std::string& path)
{
    return std::make_shared<http_reader>(url() + path, settings_);
}

async::promise<std::string> http_reader::sign_url(const std::string& path)
{
    return async::make_fulfilled_promise(url() + path);
}

std::shared_ptr<writer> http_reader::get_writer()
{
    return nullptr;
}

async::promise<void> http_reader::ensure_fresh_credentials()
{
    return async::make_fulfilled_void();
}

namespace {

// Whether the authority of `url` holds user information: an "@", or a port
// that is not a number ("user:password" once the "@" is gone).
bool carries_user_information(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    auto authority = url.substr(scheme_end + 3);
    // The authority stops at the first "/", "?" or "#", so an "@" or ":" later in the path or
    // query is no ground for refusal.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return true;
    }
    // An IPv6 host has colons of its own: "[::1]:8080" is reduced to ":8080" before the port is
    // looked for.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        authority = authority.substr(close + 1);
    }
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto port = authority.substr(colon + 1);
    // "user:secret" yields the port text "secret" and counts as user information; "localhost:8080"
    // does not, nor does an empty port as in "host:".
    return port.find_first_not_of("0123456789") != std::string_view::npos;
}

} // namespace

std::shared_ptr<reader> make_http_reader(const std::string& url, const credentials_map& settings)
{
    // The refusal comes before a reader exists, since url and sign_url would hand the text on as
    // it stands.
    if (carries_user_information(url)) {
        throw http_credentials_in_url();
    }
    return std::make_shared<http_reader>(url, settings_map(settings.begin(), settings.end()));
}

} // namespace storage
