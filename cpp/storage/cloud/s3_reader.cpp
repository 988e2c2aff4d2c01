/*
 * Turns storage paths into S3 keys below the root prefix and serves reads, metadata lookups,
 * listings and signed URLs for them. A request starts with the credential step and then runs on
 * the storage work queue, where `client_of` fetches the client anew for each attempt, so a client
 * rebuilt by that step is picked up. The HEAD and GET builders throw what is worth another attempt
 * and return other failures as a value, which a continuation turns into a result or an exception.
 * Listings run as one task over `list_pages`. The closures hold copies of provider, key and path
 * instead of the reader, so they may outlive it.
 */
#include "storage/cloud/s3_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "async/continuation_target.hpp"
#include "base/atfork_handler.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/cloud/s3_listing.hpp"
#include "storage/cloud/s3_requests.hpp"
#include "storage/cloud/s3_writer.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace {

using async::targets::main_queue;
using s3_impl::client_of;
using s3_impl::request_priority;
using head_outcome = s3_client::outcome<s3_client::object_head>;
using get_outcome = s3_client::outcome<s3_client::object_body>;

const std::string_view s3_log = base::logger_names::storage_s3;

// The end of a `byte_range` is exclusive while the HTTP header names the last byte wanted, hence
// the minus one: {10, 20} becomes "bytes=10-19". An end of 0 means open: {10, 0} becomes
// "bytes=10-" and {0, 0} becomes "bytes=0-", the whole object.
std::string range_header(byte_range range)
{
    return range.second != 0 ? fmt::format("bytes={}-{}", range.first, range.second - 1)
                             : fmt::format("bytes={}-", range.first);
}

// {5, 5} asks for nothing, but {0, 0} stands for the whole object and must not count as empty. An
// empty range has to be caught before `range_header`, which would turn {5, 5} into the backward
// "bytes=5-4".
bool empty_range(byte_range range) noexcept
{
    return range.first != 0 && range.first == range.second;
}

// A HEAD, raising only what is worth another attempt.
auto head_builder(std::shared_ptr<s3_provider_impl> impl, std::string bucket, std::string key, std::string path,
                  const char* line)
{
    // `line` is the format string of the debug message, with one placeholder for the path. It is
    // kept as a bare pointer, so callers must pass a literal or something that lives as long as
    // the builder.
    return [impl = std::move(impl), bucket = std::move(bucket), key = std::move(key), path = std::move(path), line] {
        auto o = client_of(*impl)->head_object(bucket, key);
        if (!o.ok() && s3_is_retryable(o.error)) {
            base::log_debug(s3_log, std::string_view(line), path);
            throw_s3_error(o.error, path, "HeadObject");
        }
        // A permanent failure such as a missing key is returned as a value, which ends the
        // attempts at once and lets `length` and `meta` each decide what it means.
        return std::make_shared<head_outcome>(std::move(o));
    };
}

// The bytes of a GET, checked against what the answer announced.
base::read_buffer body_of(get_outcome& o, byte_range range, const std::string& path)
{
    auto& body = *o.result;
    std::string bytes = std::move(body.bytes);
    if (body.status == 200 && (range.first != 0 || range.second != 0)) {
        // The service ignored the range: keep only the bytes asked for.
        const auto start = std::min<std::size_t>(static_cast<std::size_t>(range.first), bytes.size());
        // Both ends are clamped to what arrived. With {10, 20} and a 15-byte body, start is 10 and
        // end is 15, which leaves 5 bytes; with a 6-byte body both become 6 and the result is
        // empty.
        const auto end = range.second != 0 ? std::min<std::size_t>(static_cast<std::size_t>(range.second), bytes.size())
                                           : bytes.size();
        // The comparison keeps the unsigned subtraction from wrapping when the end lies before the
        // start.
        bytes = bytes.substr(start, end > start ? end - start : 0);
    } else if (body.head.content_length != 0 && static_cast<std::size_t>(body.head.content_length) != bytes.size()) {
        // Reached when the service honoured the range or the whole object was asked for. An
        // announced length of zero is not compared, so an answer without a length passes.
        throw storage_other_error(
            {"[S3]", "Short read:",
             fmt::format("resource={} expected={} received={}", path, body.head.content_length, bytes.size())});
    }
    // Counterpart of `payload_of` in the writer, which stores an empty object as a single carriage
    // return; the caller gets zero bytes back.
    if (bytes.size() == 1 && bytes[0] == '\r') {
        bytes.clear();
    }
    return base::read_buffer::adopt(std::move(bytes));
}

// Does not return: the callers go on to use the result of the outcome, which a failed request does
// not have. Expired tokens get an exception type of their own so that they can be told apart from
// other S3 errors.
void raise_get_error(const s3_client::error& e, const std::string& path)
{
    if (e.exception_name == "ExpiredToken") {
        throw expired_token_exception();
    }
    throw_s3_error(e, path, "GetObject");
}

} // namespace

// `where_` is computed from `state_`, not from the parameter, which has been moved from by then.
// This relies on `state_` being declared before `where_` in the class.
s3_reader::s3_reader(std::shared_ptr<s3_provider_state> state)
    : state_(std::move(state))
    , where_(split_s3_root(state_->root))
{
}

async::promise<void> s3_reader::ensure_fresh_credentials()
{
    // The "r" asks the refresher for read access; the writer passes "w" in the same place.
    return s3_impl::ensure_fresh(state_, "r");
}

async::promise<std::int64_t> s3_reader::length(const std::string& path)
{
    // The builder is made before the credentials are fresh, which is fine because it holds only
    // the provider and looks up the client when an attempt runs.
    auto builder =
        head_builder(state_->impl, where_.bucket, s3_key(where_, path), path, "retryable failure for head() {}");
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path]() mutable {
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path](std::shared_ptr<head_outcome>&& o) -> std::int64_t {
                        if (o->ok()) {
                            return o->result->content_length;
                        }
                        base::log_debug(s3_log, "error in length() request for {}: {}", path, o->error.message);
                        // A permanent failure, a missing object included, gives -1 and only a
                        // debug line. Retryable failures that use up their attempts do not come
                        // here; they reach the caller as an exception.
                        return -1;
                    },
                    main_queue());
        },
        main_queue());
}

async::promise<std::optional<resource_meta>> s3_reader::meta(const std::string& path)
{
    auto builder =
        head_builder(state_->impl, where_.bucket, s3_key(where_, path), path, "retryable failure for meta() {}");
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path]() mutable {
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path](std::shared_ptr<head_outcome>&& o) -> std::optional<resource_meta> {
                        if (o->ok()) {
                            const auto& h = *o->result;
                            return resource_meta{path, static_cast<std::uint64_t>(h.content_length), h.last_modified,
                                                 strip_quotes(h.etag)};
                        }
                        const auto& e = o->error;
                        // The status is tested beside the error types because the answer to a HEAD
                        // has no body that could carry an error code. A missing bucket also counts
                        // as a missing object, not as an error.
                        if (e.status == 404 || e.type == s3_client::errors::resource_not_found ||
                            e.type == s3_client::errors::no_such_bucket || e.type == s3_client::errors::no_such_key) {
                            return std::nullopt;
                        }
                        base::log_error(s3_log, "error in meta() request for {}: {}", path, e.message);
                        throw_s3_error(e, path, "HeadObject");
                    },
                    main_queue());
        },
        main_queue());
}

async::promise<bool> s3_reader::exists(const std::string& path)
{
    // Only what `meta` takes for absent gives false. Other failures, such as denied access, fail
    // the promise instead of passing for a missing object.
    return meta(path).then([](std::optional<resource_meta>&& m) { return m.has_value(); }, async::targets::here());
}

namespace {

auto get_builder(std::shared_ptr<s3_provider_impl> impl, std::string bucket, std::string key, std::string path,
                 byte_range range)
{
    return [impl = std::move(impl), bucket = std::move(bucket), key = std::move(key), path = std::move(path), range] {
        auto o = client_of(*impl)->get_object(bucket, key, range_header(range));
        if (!o.ok() && s3_is_retryable(o.error)) {
            base::log_debug(s3_log, "S3: Retryable failure for get() {}", path);
            throw_s3_error(o.error, path, "GetObject");
        }
        // As in `head_builder`, permanent failures travel as a value, here to be raised by
        // `raise_get_error` in the continuation.
        return std::make_shared<get_outcome>(std::move(o));
    };
}

} // namespace

async::promise<base::read_buffer> s3_reader::get(const std::string& path, byte_range range, fetch_options)
{
    // Answered without the credential step or a request, so neither a missing object nor a
    // credential problem shows up for an empty range.
    if (empty_range(range)) {
        return async::make_fulfilled_promise(base::read_buffer());
    }
    auto builder = get_builder(state_->impl, where_.bucket, s3_key(where_, path), path, range);
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path, range]() mutable {
            // The continuation may copy a large body when `body_of` cuts it, so it is aimed at the
            // general work queue instead of the main queue that `length` and `meta` use.
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path, range](std::shared_ptr<get_outcome>&& o) {
                        if (!o->ok()) {
                            raise_get_error(o->error, path);
                        }
                        return body_of(*o, range, path);
                    },
                    async::targets::on_queue_or_here(general_work_queue()));
        },
        main_queue());
}

async::promise<download_result> s3_reader::get_with_etag(const std::string& path, byte_range range, fetch_options)
{
    // Nothing is requested, so the default result carries no etag of the object.
    if (empty_range(range)) {
        return async::make_fulfilled_promise(download_result{});
    }
    auto builder = get_builder(state_->impl, where_.bucket, s3_key(where_, path), path, range);
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path, range]() mutable {
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path, range](std::shared_ptr<get_outcome>&& o) {
                        if (!o->ok()) {
                            raise_get_error(o->error, path);
                        }
                        // `body_of` moves the bytes out of the same outcome but leaves its head
                        // alone. The quotes are stripped as in `meta`, so etags from both calls
                        // can be compared.
                        auto etag = strip_quotes(o->result->head.etag);
                        return download_result{body_of(*o, range, path), std::move(etag)};
                    },
                    async::targets::on_queue_or_here(general_work_queue()));
        },
        main_queue());
}

async::promise<void> s3_reader::download_into(const std::string& path, std::span<std::uint8_t> destination,
                                              byte_range range, fetch_options options) const
{
    if (empty_range(range)) {
        return async::make_fulfilled_void();
    }
    // The method is const and cannot call `ensure_fresh_credentials`, so it takes the same step
    // directly. `owner` rides along in the closures so that what it owns lives until the last
    // write into `destination`.
    return s3_impl::ensure_fresh(state_, "r")
        .then(
            [impl = state_->impl, bucket = where_.bucket, key = s3_key(where_, path), path, destination, range,
             owner = std::move(options.destination_owner)]() {
                return async::run_on_bg_queue(
                    storage_work_queue(),
                    [impl, bucket, key, path, destination, range, owner] {
                        // The attempts loop inside one task instead of going through
                        // `run_attempts`. Each one passes the full range and the same destination
                        // again, so a retry starts over and does not resume. `remaining` starts at
                        // seven and reaches zero on the seventh retryable failure, which is then
                        // raised.
                        for (int remaining = s3_impl::max_attempts;;) {
                            auto o = client_of(*impl)->get_object(bucket, key, range_header(range), destination);
                            if (o.ok()) {
                                // The size of `destination` is the measure, so callers must make
                                // it match the range: {100, 200} needs 100 bytes. If only 60
                                // arrive, the read fails at once with expected=100 received=60 and
                                // is not tried again.
                                if (o.result->destination_bytes != destination.size()) {
                                    throw storage_other_error(
                                        {"[S3]", "Short read:",
                                         fmt::format("resource={} expected={} received={}", path, destination.size(),
                                                     o.result->destination_bytes)});
                                }
                                return;
                            }
                            // Tested before the retry check so that a body too large for the
                            // destination ends the read at once. The full size is not known at
                            // this point, hence "more" in the message.
                            if (o.error.exception_name == s3_client::destination_overflow_code) {
                                throw storage_other_error(
                                    {"[S3]", "Long read:",
                                     fmt::format("resource={} expected={} received=more", path, destination.size())});
                            }
                            if (!s3_is_retryable(o.error)) {
                                raise_get_error(o.error, path);
                            }
                            if (--remaining == 0) {
                                base::log_debug(s3_log, "S3: Max retries reached for get_into() {}", path);
                                throw_s3_error(o.error, path, "GetObject");
                            }
                            base::log_debug(s3_log, "S3: Retryable failure for get_into() {}", path);
                        }
                    },
                    request_priority);
            },
            main_queue());
}

async::promise<meta_list> s3_reader::list(const std::string& path)
{
    return run_listing(path, {});
}

async::promise<meta_list> s3_reader::list_filtered(const std::string& path, const std::string& start_key)
{
    return run_listing(path, start_key);
}

async::promise<meta_list> s3_reader::run_listing(const std::string& path, const std::string& start_key)
{
    // The delimiter is empty, so objects at any depth below the prefix are listed. The prefix is
    // matched as plain text with no slash added: a key prefix "logs/1" also matches "logs/10". An
    // empty `start_key` stays empty instead of going through `s3_key`, so that the listing starts
    // at the beginning.
    s3_impl::listing_request r{
        where_.bucket, s3_key(where_, path), "", start_key.empty() ? "" : s3_key(where_, start_key), path, "list"};
    return ensure_fresh_credentials().then(
        [impl = state_->impl, r = std::move(r), n = where_.prefix.size()]() {
            return async::run_on_bg_queue(
                storage_work_queue(),
                [impl, r, n] {
                    meta_list out;
                    s3_impl::list_pages(*impl, r, [&](s3_client::list_page&& page) {
                        for (auto& o : page.contents) {
                            // The service returns full keys, while callers expect paths relative
                            // to the root: with the prefix "data/", n is 5 and "data/a/b" becomes
                            // "a/b". On a key shorter than n, `substr` would throw and lose the
                            // whole listing, so only that entry is dropped.
                            if (o.key.size() < n) {
                                base::log_error(s3_log, "error while parsing list_objects_outcome: {}",
                                                "the key is shorter than the root prefix");
                                continue;
                            }
                            out.push_back(resource_meta{o.key.substr(n), static_cast<std::uint64_t>(o.size),
                                                        o.last_modified, strip_quotes(std::move(o.etag))});
                        }
                        return true;
                    });
                    return out;
                },
                request_priority);
        },
        main_queue());
}

async::promise<void> s3_reader::list_iter(const std::string& path, list_callback callback)
{
    s3_impl::listing_request r{where_.bucket, s3_key(where_, path), "", "", path, "list_paginated"};
    return ensure_fresh_credentials().then(
        [impl = state_->impl, r = std::move(r), n = where_.prefix.size(), callback = std::move(callback)]() mutable {
            return async::run_on_bg_queue(
                storage_work_queue(),
                [impl, r, n, callback = std::move(callback)]() mutable {
                    // The callback runs on the storage worker, once per page and also for a page
                    // without entries. Returning false stops further pages from being requested.
                    // Only one page of entries is held at a time, unlike in `run_listing`.
                    s3_impl::list_pages(*impl, r, [&](s3_client::list_page&& page) {
                        meta_list out;
                        for (auto& o : page.contents) {
                            if (o.key.size() >= n) {
                                out.push_back(resource_meta{o.key.substr(n), static_cast<std::uint64_t>(o.size),
                                                            o.last_modified, strip_quotes(std::move(o.etag))});
                            }
                        }
                        return callback(out);
                    });
                    // Releases what the callback captured as soon as the listing is done, without
                    // waiting for the task itself to be destroyed.
                    callback = nullptr;
                },
                request_priority);
        },
        main_queue());
}

async::promise<dir_list> s3_reader::list_dirs(const std::string& path)
{
    auto prefix = s3_key(where_, path);
    // Without the closing slash the delimiter would group at the wrong level: "data/x" would yield
    // the folder "data/x/" itself instead of its children. An empty prefix stays empty, since "/"
    // would match only keys that begin with a slash.
    if (!prefix.empty() && prefix.back() != '/') {
        prefix += '/';
    }
    s3_impl::listing_request r{where_.bucket, std::move(prefix), "/", "", path, "list_dirs"};
    return ensure_fresh_credentials().then(
        [impl = state_->impl, r = std::move(r), n = where_.prefix.size()]() {
            return async::run_on_bg_queue(
                storage_work_queue(),
                [impl, r, n] {
                    dir_list out;
                    s3_impl::list_pages(*impl, r, [&](s3_client::list_page&& page) {
                        for (auto& p : page.common_prefixes) {
                            if (p.size() < n) {
                                base::log_error(s3_log, "error while parsing common prefix: {}",
                                                "the prefix is shorter than the root prefix");
                                continue;
                            }
                            // With the root prefix "data/", the common prefix "data/x/y/" becomes
                            // "x/y/" and then "x/y". Plain objects at this level arrive in
                            // `contents` and are ignored.
                            auto name = p.substr(n);
                            if (!name.empty() && name.back() == '/') {
                                name.pop_back();
                            }
                            out.push_back(std::move(name));
                        }
                        return true;
                    });
                    // The service orders the prefixes with their closing slash, which differs from
                    // the order of the bare names: "a-b/" comes before "a/", but "a" comes before
                    // "a-b".
                    std::sort(out.begin(), out.end());
                    return out;
                },
                request_priority);
        },
        main_queue());
}

async::promise<std::string> s3_reader::sign_url(const std::string& path)
{
    return ensure_fresh_credentials().then(
        [impl = state_->impl, bucket = where_.bucket, key = s3_key(where_, path)]() {
            // The credential step matters here too, because the URL is signed with the client's
            // current credentials and stops working once they expire. The lifetime is in seconds.
            // Whether the object exists is not checked.
            return client_of(*impl)->presign_get(bucket, key, 3600);
        },
        main_queue());
}

std::shared_ptr<reader> s3_reader::subpath(const std::string& path)
{
    // The new reader shares this one's clients. Joining can double a slash, as with "bucket/data/"
    // and "x", so the root is collapsed before it is split into bucket and prefix.
    return make_s3_reader(s3_impl::derive_state(*state_, collapse_double_slashes(state_->root + "/" + path)));
}

std::shared_ptr<writer> s3_reader::get_writer()
{
    auto request = state_->refresher(to_credentials(state_->settings()), "w");
    // Blocks until the refresher has answered, and rethrows its failure. Do not call this on a
    // thread the refresh itself needs, or the wait cannot end.
    const auto settings = async::to_std_future(std::move(request)).get();
    // The writer gets a state and client of its own, built from the write settings, instead of
    // sharing this reader's clients.
    return make_s3_writer(state_->root, settings, state_->refresher);
}

std::any s3_reader::prepare()
{
    // Clients are dropped before the fork so that neither process goes on with a client made
    // before it. The credential step of the next operation rebuilds them, which is why `parent`
    // and `child` have nothing to do and no state is handed over.
    s3_impl::before_fork(*state_);
    return {};
}

void s3_reader::parent(std::any) {}

void s3_reader::child(std::any) {}

std::shared_ptr<s3_reader> make_s3_reader(std::shared_ptr<s3_provider_state> state)
{
    auto r = std::make_shared<s3_reader>(std::move(state));
    // Registered through a weak pointer, so the fork handler list does not keep the reader alive.
    // It needs an owning shared pointer first, which is why this cannot be done in the
    // constructor.
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(r));
    return r;
}

// The result of `split_s3_root` is dropped: the call matters only for a root it refuses, which
// then fails before a client is built.
std::shared_ptr<s3_reader> make_s3_reader(const std::string& root, const credentials_map& settings,
                                          credentials_refresher refresher)
{
    (void)split_s3_root(root);
    return make_s3_reader(
        s3_impl::make_state(collapse_double_slashes(root), s3_impl::to_settings(settings), std::move(refresher)));
}

} // namespace storage
