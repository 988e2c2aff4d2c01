/*
 * Takes, judges and gives up locks that exist as objects in storage. An exclusive create decides
 * who holds the lock; on a conflict the object in the way is judged, and one more create follows
 * unless it is still fresh. One form of `acquire` judges by a time to live that the caller gives,
 * the other by the lease text in the object, and the latter also starts a renewal once the lock is
 * held. Releasing goes through that renewal when there is one, and otherwise deletes the object by
 * its ETag.
 */
#include "morvlog/locks/lock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/locks/lock_objects.hpp"
#include "morvlog/locks/lock_renewal.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvlog {

namespace {

using async::targets::here;

std::int64_t to_ns(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One create attempt writing `body`: the held lock, the empty lock on a
// conflict, or the storage error.
async::promise<lock> try_create(const std::shared_ptr<storage::writer>& writer, const std::string& path,
                                base::read_buffer body)
{
    auto [handle, result] = async::make_promise_handle<lock>();
    writer->write_exclusive(path, std::move(body))
        .then(
            [handle, writer, path](async::result<storage::resource_meta>&& r) mutable {
                if (r.has_value()) {
                    // The ETag of this very create is kept, so that a later release can delete
                    // this object and no other.
                    handle.set_value(lock(writer, path, std::move(r.value().etag)));
                    return;
                }
                try {
                    std::rethrow_exception(r.exception());
                } catch (const storage::storage_key_already_exists&) {
                    handle.set_value(lock());
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            },
            here());
    return std::move(result);
}

// The object found in the way, once judged: one more create unless it is
// fresh; a lock that another acquirer swept and took in between survives
// the sweep.
async::promise<lock> create_unless_fresh(async::promise<impl::stale_sweep> judged,
                                         std::shared_ptr<storage::writer> writer, std::string path,
                                         base::read_buffer body)
{
    return std::move(judged).then(
        [writer, path, body](impl::stale_sweep outcome) -> async::promise<lock> {
            if (outcome == impl::stale_sweep::fresh) {
                return async::make_fulfilled_promise(lock());
            }
            // An absent object leads to the same second create, but nothing was swept, so nothing
            // is logged.
            if (outcome == impl::stale_sweep::swept) {
                base::log_info("morvenic", "morvlog::lock: sweeping stale lock file {}", path);
            }
            // A conflict in this second create yields the empty lock; there is no third attempt.
            return try_create(writer, path, body);
        },
        here());
}

// Longer than any text that `lease_text` writes; an object longer than this
// is not read.
constexpr std::uint64_t longest_lease_text = 64;

// Shared by `lease_text` and `written_stale_seconds`, so what one writes the other can read.
constexpr std::string_view lease_prefix = "stale_after_seconds=";

// The object's text, or nothing when it is gone.
async::promise<std::optional<base::read_buffer>> read_lock_text(const std::shared_ptr<storage::reader>& reader,
                                                                const std::string& path)
{
    auto [handle, result] = async::make_promise_handle<std::optional<base::read_buffer>>();
    reader->get(path, storage::whole_object, storage::fetch_options{})
        .then(
            [handle](async::result<base::read_buffer>&& r) {
                if (r.has_value()) {
                    handle.set_value(std::optional<base::read_buffer>(std::move(r.value())));
                    return;
                }
                try {
                    std::rethrow_exception(r.exception());
                } catch (const storage::storage_key_not_found&) {
                    // A missing object is an answer here, not a failure: the caller reports it as
                    // `absent`.
                    handle.set_value(std::optional<base::read_buffer>());
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            },
            here());
    return std::move(result);
}

async::promise<impl::stale_sweep> remove_when_stale(const std::shared_ptr<storage::writer>& writer,
                                                    const std::string& path, const std::string& etag, bool stale)
{
    if (!stale) {
        return async::make_fulfilled_promise(impl::stale_sweep::fresh);
    }
    // The result of the delete is dropped, so `swept` is reported even when the ETag no longer
    // matched and the object stayed. The caller must still win the create to hold the lock.
    return writer->remove_if_match(path, etag).then([](bool) { return impl::stale_sweep::swept; }, here());
}

} // namespace

namespace impl {

std::string lease_text(const lock_lease& lease)
{
    // A lease of 120 seconds gives "stale_after_seconds=120" and a newline, 24 characters in all.
    return fmt::format("{}{}\n", lease_prefix, lease.stale_after_seconds);
}

std::optional<std::int64_t> written_stale_seconds(std::string_view text) noexcept
{
    // Eighteen digits at most: the value cannot overflow.
    constexpr std::size_t most_digits = 18;
    // The form is strict: any departure from it gives no value, and `judged_stale_seconds` then
    // falls back to the longest time.
    if (!text.starts_with(lease_prefix) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    // The prefix ends in '=' and so cannot overlap the newline, which keeps the subtraction from
    // wrapping. For the 24-character text of a 120-second lease it leaves the three digits.
    const auto digits = text.substr(lease_prefix.size(), text.size() - lease_prefix.size() - 1);
    // Refusing a leading zero rules out 0 itself as well as padded numbers, so a parsed value is
    // at least 1.
    if (digits.empty() || digits.size() > most_digits || digits.front() == '0') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

std::int64_t judged_stale_seconds(std::optional<std::int64_t> written, const lock_lease& lease) noexcept
{
    // A written value can shorten the time but not stretch it. With both lease values at 120, a
    // written 60 gives 60, a written 500 gives 120, and no written value gives 120.
    const std::int64_t longest = std::max(lease.longest_stale_seconds, lease.stale_after_seconds);
    return written ? std::min(*written, longest) : longest;
}

bool is_stale_lock(std::int64_t now_ns, std::int64_t last_modified_ns, std::int64_t ttl_seconds) noexcept
{
    constexpr std::int64_t ns_per_s = 1000000000;
    // Saturates instead of overflowing: above 9223372036 seconds the product in nanoseconds would
    // not fit into 64 bits.
    const std::int64_t limit = ttl_seconds > std::numeric_limits<std::int64_t>::max() / ns_per_s
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : ttl_seconds * ns_per_s;
    // An object dated ahead of this machine's clock counts as fresh, whatever its time to live.
    if (last_modified_ns > now_ns) {
        return false;
    }
    return now_ns - last_modified_ns > limit;
}

async::promise<stale_sweep> remove_if_stale(std::shared_ptr<storage::writer> writer, std::string path,
                                            std::int64_t ttl_seconds)
{
    auto reader = writer->get_reader();
    return reader->meta(path).then(
        [writer, path, ttl_seconds](std::optional<storage::resource_meta> found) -> async::promise<stale_sweep> {
            if (!found) {
                // Removed meanwhile: an unconditional delete could remove an
                // object created there since.
                return async::make_fulfilled_promise(stale_sweep::absent);
            }
            // The age sets this machine's clock against the time that storage reports, so a skew
            // between the two shifts the moment an object turns stale.
            const auto now = to_ns(std::chrono::system_clock::now());
            return remove_when_stale(writer, path, found->etag,
                                     is_stale_lock(now, to_ns(found->last_modified), ttl_seconds));
        },
        here());
}

async::promise<stale_sweep> remove_if_lease_lapsed(std::shared_ptr<storage::writer> writer, std::string path,
                                                   lock_lease lease)
{
    // Kept in the continuation as well, because the object's text may have to be read after its
    // metadata.
    auto reader = writer->get_reader();
    return reader->meta(path).then(
        [writer, reader, path, lease](std::optional<storage::resource_meta> found) -> async::promise<stale_sweep> {
            if (!found) {
                return async::make_fulfilled_promise(stale_sweep::absent);
            }
            const auto now = to_ns(std::chrono::system_clock::now());
            const auto modified = to_ns(found->last_modified);
            // Passing no written value yields the upper bound that applies whatever the object
            // says.
            const auto longest = judged_stale_seconds(std::nullopt, lease);
            // Past the longest time to live nothing written can keep the
            // object, and an empty or oversized one names no lease.
            const bool past_longest = is_stale_lock(now, modified, longest);
            // These cases are settled without reading the text. An empty or oversized object that
            // is not past the longest time counts as fresh and stays.
            if (found->size == 0 || found->size > longest_lease_text || past_longest) {
                return remove_when_stale(writer, path, found->etag, past_longest);
            }
            // A holder's text never changes, and another holder's object can
            // stand there only once this one is gone, which the delete by
            // this record's ETag then finds.
            return read_lock_text(reader, path)
                .then(
                    [writer, path, lease, now, modified,
                     etag = found->etag](std::optional<base::read_buffer> text) -> async::promise<stale_sweep> {
                        if (!text) {
                            return async::make_fulfilled_promise(stale_sweep::absent);
                        }
                        // Text that does not parse gives the longest time, which was already found
                        // not to have passed, so such an object stays.
                        const auto ttl = judged_stale_seconds(written_stale_seconds(text->as_string_view()), lease);
                        // Uses the times from before the read, so that age and ETag belong to the
                        // same metadata record.
                        return remove_when_stale(writer, path, etag, is_stale_lock(now, modified, ttl));
                    },
                    here());
        },
        here());
}

} // namespace impl

lock_lease work_lock_lease()
{
    // Worked out once, at the first call; a later change of the environment has no effect on this
    // process.
    static const lock_lease lease = [] {
        // Stale after 120 seconds, renewed every 30000 milliseconds, and judged by at most 120
        // seconds.
        const lock_lease standard{120, 30000, 120};
        const char* value = std::getenv("MORVENIC_TEST_WORK_LOCK_LEASE");
        if (value == nullptr) {
            return standard;
        }
        char* end = nullptr;
        const long long stale = std::strtoll(value, &end, 10);
        // The value has to be two numbers joined by a comma, seconds and then milliseconds;
        // anything else leaves the standard lease in force.
        if (end == value || *end != ',') {
            return standard;
        }
        const char* renew_text = end + 1;
        const long long renew = std::strtoll(renew_text, &end, 10);
        // The renewal has to come round before the lease lapses: "10,2000" is accepted, "10,10000"
        // is not, as 10000 is not below 10 * 1000. The cap on `stale` is tested before the
        // multiplication, which therefore cannot overflow.
        if (end == renew_text || *end != '\0' || stale < 1 || stale > standard.stale_after_seconds || renew < 1 ||
            renew >= stale * 1000) {
            return standard;
        }
        // The longest time stays at the standard, so a shorter lease here does not cut short the
        // time that another holder wrote into its object.
        return lock_lease{stale, renew, standard.longest_stale_seconds};
    }();
    return lease;
}

lock::lock(std::shared_ptr<storage::writer> writer, std::string path, std::string etag)
    : writer_(std::move(writer))
    , path_(std::move(path))
    , etag_(std::move(etag))
{
}

// Moving the writer out leaves `other` with a null one, so a later release of `other` does
// nothing.
lock::lock(lock&& other) noexcept
    : writer_(std::move(other.writer_))
    , path_(std::move(other.path_))
    , etag_(std::move(other.etag_))
    , renewal_(std::move(other.renewal_))
{
}

lock& lock::operator=(lock&& other) noexcept
{
    if (this != &other) {
        // Without this the object of the lock held so far would stay behind in storage with nobody
        // left to delete it.
        if (held()) {
            // `release` takes what it needs out of this object before it returns, so the
            // assignments below do not disturb it.
            async::detach(release(std::move(*this)));
        }
        writer_ = std::move(other.writer_);
        path_ = std::move(other.path_);
        etag_ = std::move(other.etag_);
        renewal_ = std::move(other.renewal_);
    }
    return *this;
}

lock::~lock()
{
    if (held()) {
        // An exception that left the destructor would terminate the process.
        try {
            async::detach(release(std::move(*this)));
        } catch (...) {
            // A release that cannot even start is lost, as a failed one is.
        }
    }
}

bool is_log_lock_object(std::string_view path) noexcept
{
    // The length is tested before the index, so a path that is just the directory is not read past
    // its end. The slash keeps out directories whose names merely begin the same way.
    return path.starts_with(log_directory) && path.size() > log_directory.size() && path[log_directory.size()] == '/' &&
           path.ends_with(".lock");
}

std::string lock::path_of(std::string_view branch, std::string_view name)
{
    auto path = fmt::format("{}/{}/{}.lock", log_directory, branch, name);
    // Backslashes in a branch or lock name turn into slashes, so both spellings lead to the same
    // object.
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

async::promise<lock> lock::acquire(std::shared_ptr<storage::writer> writer, std::string_view branch,
                                   std::string_view name, std::int64_t ttl_seconds)
{
    auto path = path_of(branch, name);
    return try_create(writer, path, base::read_buffer{})
        .then(
            [writer, path, ttl_seconds](lock first) -> async::promise<lock> {
                if (first.held()) {
                    return async::make_fulfilled_promise(std::move(first));
                }
                return create_unless_fresh(impl::remove_if_stale(writer, path, ttl_seconds), writer, path,
                                           base::read_buffer{});
            },
            here());
}

async::promise<lock> lock::acquire(std::shared_ptr<storage::writer> writer, std::string_view branch,
                                   std::string_view name, lock_lease lease)
{
    auto path = path_of(branch, name);
    // The same bytes serve both creates and are handed to the renewal afterwards.
    const auto body = base::read_buffer::adopt(impl::lease_text(lease));
    return try_create(writer, path, body)
        .then(
            [writer, path, lease, body](lock first) -> async::promise<lock> {
                if (first.held()) {
                    return async::make_fulfilled_promise(std::move(first));
                }
                return create_unless_fresh(impl::remove_if_lease_lapsed(writer, path, lease), writer, path, body);
            },
            here())
        .then(
            [lease, body](lock taken) {
                // Only a lock that was really taken gets a renewal; the empty lock passes through
                // unchanged.
                if (taken.held()) {
                    taken.renewal_ = std::make_shared<impl::lock_renewal>(taken.writer_, taken.path_, taken.etag_, body,
                                                                          lease.renew_every_ms);
                    taken.renewal_->start();
                }
                return taken;
            },
            here());
}

std::string lock::etag() const
{
    // `etag_` keeps the value from the create, so with a renewal the answer comes from the renewal
    // instead.
    return renewal_ ? renewal_->etag() : etag_;
}

std::uint64_t lock::renewals() const
{
    return renewal_ ? renewal_->renewals() : 0;
}

async::promise<void> lock::release(lock&& held)
{
    // Writer and renewal are taken out before any branch, so `held` ends up empty on every path
    // and releasing it again does nothing.
    auto writer = std::move(held.writer_);
    held.writer_.reset();
    auto renewal = std::move(held.renewal_);
    held.renewal_.reset();
    if (!writer) {
        return async::make_fulfilled_void();
    }
    // The renewal was given its own writer, path and ETag, so the release is left to it and the
    // strings kept here are not used.
    if (renewal) {
        return renewal->release();
    }
    auto path = std::move(held.path_);
    auto etag = std::move(held.etag_);
    // What the delete reports is ignored; only a storage error makes the release fail.
    return writer->remove_if_match(path, etag).then([](bool) {}, here());
}

} // namespace morvlog
