/*
 * Stores and deletes objects below the root prefix, and registers the S3 constructors in the
 * provider table. Plain puts and single deletes use a builder that throws retryable failures and
 * hands back the rest, which a main-queue continuation raises. Conditional writes throw each
 * failure and leave the choice to their own retry predicate; a token in the object's metadata lets
 * them recognise a write that landed although its answer was lost. Bulk deletes run as one storage
 * task that sends batches through `delete_keys` and gathers the paths the service left in place.
 */
#include "storage/cloud/s3_writer.hpp"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "async/continuation_target.hpp"
#include "base/atfork_handler.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/random.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/cloud/s3_listing.hpp"
#include "storage/cloud/s3_reader.hpp"
#include "storage/cloud/s3_requests.hpp"
#include "storage/dispatch/paths.hpp"

namespace storage {

namespace {

using async::targets::main_queue;
using s3_impl::client_of;
using s3_impl::request_priority;

const std::string_view s3_log = base::logger_names::storage_s3;
// The most keys S3 accepts in one DeleteObjects request; a larger batch would be refused as a
// whole.
constexpr std::size_t delete_batch = 1000;

// An empty object is stored as one carriage return, which readers read back
// as empty.
std::string_view payload_of(const base::read_buffer& data)
{
    // The view points into `data`, so the buffer must outlive the request. The builders keep their
    // own copy of it for this.
    return data.size() == 0 ? std::string_view("\r") : data.as_string_view();
}

// The modification time reported after a write is this machine's clock, cut to whole seconds as in
// S3's own timestamps: 12:00:05.9 becomes 12:00:05. It can differ from what a later `meta` call
// returns.
std::chrono::system_clock::time_point now_in_seconds()
{
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Does not return, and callers rely on it: `put` reads the etag of the result right after the
// check.
void raise_write_error(const s3_client::error& e, const std::string& path, std::string_view action)
{
    if (e.exception_name == "ExpiredToken") {
        throw expired_token_exception();
    }
    throw_s3_error(e, path, action);
}

// A token no other write carries: the process, a process-unique id and
// random bits.
std::string write_token()
{
    // The process id keeps a parent and its forked child apart even if both carry the same random
    // state.
    return fmt::format("{:x}-{:x}-{}", static_cast<unsigned long>(getpid()), async::impl::random_id(),
                       base::random_string(16, "0123456789abcdef"));
}

// Deletes one batch of keys, each attempt at most seven times; the paths the
// service reports as not deleted go into `failed`.
void delete_keys(const s3_provider_impl& impl, const s3_location& where, const std::vector<std::string>& keys,
                 std::set<std::string>& failed)
{
    for (int attempt = 1;; ++attempt) {
        auto o = client_of(impl)->delete_objects(where.bucket, keys);
        if (o.ok()) {
            // A successful answer can still name keys that were not deleted. They are recorded and
            // not tried again here. The root prefix is cut off so that callers see their own
            // paths: with "data/", the key "data/a" is recorded as "a".
            for (const auto& key : *o.result) {
                failed.insert(key.size() >= where.prefix.size() ? key.substr(where.prefix.size()) : key);
            }
            return;
        }
        if (s3_is_retryable(o.error)) {
            base::log_debug(s3_log, "S3: Retryable failure for delete_objects()");
        }
        if (attempt == s3_impl::max_attempts) {
            // A batch has no single path to blame, so the error names the root prefix.
            throw_s3_error(o.error, where.prefix, "DeleteObjects");
        }
    }
}

} // namespace

s3_writer::s3_writer(std::shared_ptr<s3_provider_state> state)
    : state_(std::move(state))
    , where_(split_s3_root(state_->root))
{
}

async::promise<void> s3_writer::ensure_fresh_credentials()
{
    return s3_impl::ensure_fresh(state_, "w");
}

std::shared_ptr<reader> s3_writer::get_reader()
{
    // Shares this writer's clients, so nothing is asked of the refresher and nothing blocks, in
    // contrast to `s3_reader::get_writer`.
    return make_s3_reader(s3_impl::derive_state(*state_, collapse_double_slashes(state_->root)));
}

std::shared_ptr<writer> s3_writer::subpath(const std::string& path)
{
    return make_s3_writer(s3_impl::derive_state(*state_, collapse_double_slashes(state_->root + "/" + path)));
}

async::promise<resource_meta> s3_writer::put(const std::string& path, base::read_buffer data)
{
    using put_outcome = s3_client::outcome<s3_client::put_result>;
    // The builder holds the buffer by value, so each attempt sends the same bytes again. Repeating
    // an unconditional put is harmless for that reason: it replaces the object with the same
    // content.
    auto builder = [impl = state_->impl, bucket = where_.bucket, key = s3_key(where_, path), path, data] {
        auto o = client_of(*impl)->put_object(bucket, key, payload_of(data));
        if (!o.ok() && s3_is_retryable(o.error)) {
            base::log_debug(s3_log, "S3: Retryable failure for put() {}", path);
            throw_s3_error(o.error, path, "PutObject");
        }
        return std::make_shared<put_outcome>(std::move(o));
    };
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path, size = data.size()]() mutable {
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path, size](std::shared_ptr<put_outcome>&& o) {
                        if (!o->ok()) {
                            base::log_error(s3_log, "error writing file {}: {}", path, o->error.message);
                            raise_write_error(o->error, path, "PutObject");
                        }
                        // `size` is what the caller passed in. An empty buffer is reported as 0
                        // although one byte was stored for it.
                        return resource_meta{path, size, now_in_seconds(), strip_quotes(o->result->etag)};
                    },
                    main_queue());
        },
        main_queue());
}

async::promise<bool> s3_writer::remove(const std::string& path)
{
    using delete_outcome = s3_client::outcome<s3_client::nothing>;
    auto builder = [impl = state_->impl, bucket = where_.bucket, key = s3_key(where_, path), path] {
        auto o = client_of(*impl)->delete_object(bucket, key);
        if (!o.ok() && s3_is_retryable(o.error)) {
            base::log_debug(s3_log, "S3: Retryable failure for delete() {}", path);
            throw_s3_error(o.error, path, "DeleteObject");
        }
        return std::make_shared<delete_outcome>(std::move(o));
    };
    return ensure_fresh_credentials().then(
        [builder = std::move(builder), path]() mutable {
            return s3_impl::run_attempts(std::move(builder))
                .then(
                    [path](std::shared_ptr<delete_outcome>&& o) {
                        if (!o->ok()) {
                            raise_write_error(o->error, path, "DeleteObject");
                        }
                        // S3 also accepts the deletion of a key that does not exist, so true means
                        // the object is gone, not that it was there before.
                        return true;
                    },
                    main_queue());
        },
        main_queue());
}

async::promise<bool> s3_writer::remove_prefix(const std::string& path)
{
    // With the root prefix "data/" and the path "a", `base_key` is "data/a", `folder` is "data/a/"
    // and `single` is "data/a".
    const std::string base_key = s3_key(where_, path);
    // The object itself and what lies below it as a folder: "a" and "a/...",
    // never "ab/..." or "a.txt".
    std::string folder = base_key;
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    // For the root itself the listing uses the root prefix unchanged. With an empty prefix that
    // covers the whole bucket.
    const bool whole_root = base_key.empty() || base_key == where_.prefix;
    // A key that is empty or ends in a slash names no object of its own beside the folder, so
    // nothing is added to what the listing finds.
    const std::string single = base_key.empty() || base_key.back() == '/' ? std::string() : base_key;
    s3_impl::listing_request r{where_.bucket, whole_root ? where_.prefix : folder, "", "", path, "list"};
    return ensure_fresh_credentials().then(
        [impl = state_->impl, where = where_, r = std::move(r), single]() {
            return async::run_on_bg_queue(
                storage_work_queue(),
                [impl, where, r, single] {
                    std::vector<std::string> keys;
                    // The listing below asks for keys that start with the folder and its slash, so
                    // it cannot return the object itself. It is queued without a check for
                    // existence, since deleting a missing key is no error in S3.
                    if (!single.empty()) {
                        keys.push_back(single);
                    }
                    std::set<std::string> failed;
                    s3_impl::list_pages(*impl, r, [&](s3_client::list_page&& page) {
                        for (auto& o : page.contents) {
                            keys.push_back(std::move(o.key));
                            // Checked after each push, so the size cannot step over the limit, and
                            // `single` counts towards the first batch. With 2500 keys in total,
                            // two batches go out from here and the last 500 after the listing. No
                            // more than 1000 keys are held between pages.
                            if (keys.size() == delete_batch) {
                                delete_keys(*impl, where, keys, failed);
                                keys.clear();
                            }
                        }
                        return true;
                    });
                    if (!keys.empty()) {
                        delete_keys(*impl, where, keys, failed);
                    }
                    // Keys the service refused are raised only after the other batches have been
                    // sent, so one stubborn object does not keep the rest alive. The message names
                    // the first path in sorted order. An error from `delete_keys` or the listing
                    // ends the work earlier, with some objects already deleted.
                    if (!failed.empty()) {
                        throw storage_other_error({"[S3]", "DeleteObjects left objects in place:",
                                                   fmt::format("resource={} count={} first={}", r.caller_path,
                                                               failed.size(), *failed.begin())});
                    }
                    return true;
                },
                request_priority);
        },
        main_queue());
}

async::promise<icm::vector<bool>> s3_writer::remove_batch(std::vector<std::string> paths)
{
    // No paths means no request and no credential step; the result is empty like the input.
    if (paths.empty()) {
        return async::make_fulfilled_promise(icm::vector<bool>());
    }
    return ensure_fresh_credentials().then(
        [impl = state_->impl, where = where_, paths = std::move(paths)]() mutable {
            return async::run_on_bg_queue(
                storage_work_queue(),
                [impl, where, paths = std::move(paths)] {
                    std::set<std::string> failed;
                    // 2500 paths are sent as [0, 1000), [1000, 2000) and [2000, 2500). If a batch
                    // fails as a whole, the exception fails the promise and no flags are returned,
                    // although earlier batches have been deleted.
                    for (std::size_t start = 0; start < paths.size(); start += delete_batch) {
                        std::vector<std::string> keys;
                        const auto end = std::min(paths.size(), start + delete_batch);
                        for (std::size_t i = start; i < end; ++i) {
                            keys.push_back(s3_key(where, paths[i]));
                        }
                        std::set<std::string> batch_failed;
                        delete_keys(*impl, where, keys, batch_failed);
                        failed.insert(batch_failed.begin(), batch_failed.end());
                    }
                    icm::vector<bool> out;
                    out.reserve(paths.size());
                    for (const auto& p : paths) {
                        // One flag per path, in the order of the input. `failed` holds paths cut
                        // from full keys, which may be spelled differently from the caller's, so
                        // both the normalized and the given form are looked up.
                        out.push_back(!failed.contains(normalize_key(p)) && !failed.contains(p));
                    }
                    return out;
                },
                request_priority);
        },
        main_queue());
}

async::promise<resource_meta> s3_writer::write_exclusive(const std::string& path, base::read_buffer data)
{
    // The missing etag is what selects "only if absent" in `conditional_put`.
    return conditional_put(path, std::move(data), std::nullopt);
}

async::promise<resource_meta> s3_writer::write_if_match(const std::string& path, base::read_buffer data,
                                                        const std::string& etag)
{
    // The etags given out by this code have their quotes stripped, but the If-Match header needs
    // them, so missing ones are added: abc becomes "abc", and a value already quoted stays as it
    // is. The size test covers a lone quote, which is its own first and last character and still
    // needs a closing one. An empty etag stays empty and is still sent down the if-match branch.
    std::string quoted = etag;
    if (!quoted.empty()) {
        if (quoted.front() != '"') {
            quoted.insert(quoted.begin(), '"');
        }
        if (quoted.size() == 1 || quoted.back() != '"') {
            quoted += '"';
        }
    }
    return conditional_put(path, std::move(data), std::move(quoted));
}

async::promise<resource_meta> s3_writer::conditional_put(const std::string& path, base::read_buffer data,
                                                         std::optional<std::string> if_match)
{
    const bool exclusive = !if_match.has_value();
    s3_client::put_options options;
    if (exclusive) {
        options.if_none_match = "*";
    } else {
        options.if_match = std::move(if_match);
    }
    // Made once, outside the builder, so that all attempts of this write carry the same token.
    // With a new one per attempt, a retry could not recognise the object its predecessor had
    // stored.
    const std::string token = write_token();
    options.metadata[s3_write_token_key] = token;
    // Runs on a storage worker: the main queue never waits on the network.
    auto builder = [impl = state_->impl, bucket = where_.bucket, key = s3_key(where_, path), path, data,
                    options = std::move(options), token, exclusive] {
        const auto client = client_of(*impl);
        auto o = client->put_object(bucket, key, payload_of(data), options);
        if (o.ok()) {
            return resource_meta{path, data.size(), now_in_seconds(), strip_quotes(o.result->etag)};
        }
        const auto& e = o.error;
        if (e.status == 412) {
            // The condition fails also when an earlier try of this very write
            // landed and only its answer was lost: the object then carries
            // this write's token, and the write has succeeded.
            const auto head = client->head_object(bucket, key);
            // If the HEAD fails or shows another token, the write counts as refused. If the token
            // matches, the etag is taken from the stored object, as the answer of the earlier put
            // was lost.
            if (head.ok()) {
                const auto it = head.result->metadata.find(s3_write_token_key);
                if (it != head.result->metadata.end() && it->second == token) {
                    return resource_meta{path, data.size(), now_in_seconds(), strip_quotes(head.result->etag)};
                }
            }
            // The same status means two things: for an exclusive write the object exists, for a
            // conditional one its etag is no longer the expected one.
            if (exclusive) {
                throw storage_key_already_exists("Object already exists:", path);
            }
            throw storage_precondition_failed("ETag mismatch:", path);
        }
        if (e.exception_name == "ExpiredToken") {
            throw expired_token_exception();
        }
        if (s3_is_retryable(e)) {
            base::log_debug(s3_log,
                            exclusive ? "S3: Retryable failure for write_exclusive() {}"
                                      : "S3: Retryable failure for write_if_match() {}",
                            path);
        }
        // Permanent failures are thrown too, unlike in `put`, so it is the predicate and not the
        // kind of return that decides on another attempt. A builder that returns has therefore
        // succeeded, and its value needs no further continuation.
        throw_s3_error(e, path, "PutObject");
    };
    return ensure_fresh_credentials().then(
        [builder = std::move(builder)]() mutable {
            // Replaces the default predicate of `run_attempts`, which gives up on a request
            // without answer.
            return s3_impl::run_attempts(std::move(builder), s3_conditional_retry_predicate);
        },
        main_queue());
}

std::any s3_writer::prepare()
{
    // Works as in the reader: the clients go before the fork, and the credential step of the next
    // operation builds new ones, so both later hooks stay empty.
    s3_impl::before_fork(*state_);
    return {};
}

void s3_writer::parent(std::any) {}

void s3_writer::child(std::any) {}

std::shared_ptr<s3_writer> make_s3_writer(std::shared_ptr<s3_provider_state> state)
{
    auto w = std::make_shared<s3_writer>(std::move(state));
    // The weak pointer lets the writer be destroyed while still registered, so create writers here
    // and not through the constructor, which registers nothing.
    base::register_atfork_handler(std::weak_ptr<base::atfork_handler>(w));
    return w;
}

std::shared_ptr<s3_writer> make_s3_writer(const std::string& root, const credentials_map& settings,
                                          credentials_refresher refresher)
{
    (void)split_s3_root(root);
    return make_s3_writer(s3_impl::make_state(root, s3_impl::to_settings(settings), std::move(refresher)));
}

void install_s3_provider()
{
    // Works on a copy of the current table and writes it back whole, so constructors already set
    // for other services are kept. Calls that change the table should run one after the other, or
    // the later write drops the other's entries.
    auto slots = cloud_providers();
    slots.s3_reader = [](const std::string& root, const credentials_map& settings, credentials_refresher refresher) {
        return std::shared_ptr<reader>(make_s3_reader(root, settings, std::move(refresher)));
    };
    slots.s3_writer = [](const std::string& root, const credentials_map& settings, credentials_refresher refresher) {
        return std::shared_ptr<writer>(make_s3_writer(root, settings, std::move(refresher)));
    };
    slots.s3_bucket_region = [](const std::string& bucket, const credentials_map& settings) {
        return discover_s3_region(bucket, s3_impl::to_settings(settings));
    };
    set_cloud_provider_constructors(std::move(slots));
}

} // namespace storage
