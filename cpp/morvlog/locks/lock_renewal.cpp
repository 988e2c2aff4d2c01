/*
 * Rewrites a held lock's object in a cycle: a timer fires, a write conditional on the last ETag
 * goes out, and its outcome is recorded before the next timer is set, so the writes of one cycle
 * never overlap. Decisions are made under the mutex, while storage calls and promise completions
 * happen after it is dropped. A release either cancels the waiting timer and deletes at once, or
 * leaves its promise for the write in flight to finish. After a release or a loss no further timer
 * is set.
 */
#include "morvlog/locks/lock_renewal.hpp"

#include <exception>
#include <utility>

#include "base/exception.hpp"
#include "base/logger.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvlog::impl {

namespace {

// Whether a failed renewal means that the object is no longer the holder's.
bool taken_over(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const storage::storage_precondition_failed&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// An interval below 1 is raised to 1, so 0 or -5 gives a timer of 1 ms.
lock_renewal::lock_renewal(std::shared_ptr<storage::writer> writer, std::string path, std::string etag,
                           base::read_buffer body, std::int64_t interval_ms)
    : writer_(std::move(writer))
    , path_(std::move(path))
    , body_(std::move(body))
    , interval_ms_(interval_ms < 1 ? 1 : interval_ms)
{
    state_.etag = std::move(etag);
}

// Needs the object to be owned by a shared_ptr already: the weak reference taken in schedule()
// would otherwise be empty and the timer would do nothing. That rules out calling it from the
// constructor.
void lock_renewal::start()
{
    schedule();
}

void lock_renewal::schedule()
{
    std::weak_ptr<lock_renewal> weak = weak_from_this();
    // The timer is set under the state's lock, so a release that comes
    // meanwhile finds it and cancels it.
    with_state([&](state& s) {
        // A release can slip in between renewed() dropping the lock and this check; without the
        // test a timer would be left that nobody cancels.
        if (s.released || s.lost) {
            return;
        }
        try {
            s.timer = async::timer_manager::schedule(interval_ms_, [weak] {
                if (auto self = weak.lock()) {
                    self->renew();
                }
            });
        } catch (const std::exception& e) {
            // Without a timer the object ages as if its holder had died; the
            // holder goes on and its release still deletes it.
            s.timer.reset();
            base::log_warning("morvenic", "The renewal of lock {} could not be scheduled: {}", path_, e.what());
        }
    });
}

void lock_renewal::renew()
{
    const auto current = with_state([](state& s) -> std::optional<std::string> {
        s.timer.reset();
        // Cancelling may come too late for a timer that has already fired, so the flags are tested
        // again before a write starts.
        if (s.released || s.lost) {
            return std::nullopt;
        }
        s.writing = true;
        return s.etag;
    });
    if (!current) {
        return;
    }
    auto self = shared_from_this();
    try {
        writer_->write_if_match(path_, body_, *current)
            .then([self](async::result<storage::resource_meta>&& written) { self->renewed(std::move(written)); },
                  async::continuation_target::any_thread());
    } catch (...) {
        // A write that cannot even start counts as one that failed.
        async::result<storage::resource_meta> failed;
        failed.state = std::current_exception();
        renewed(std::move(failed));
    }
}

void lock_renewal::renewed(async::result<storage::resource_meta>&& written)
{
    const bool landed = written.has_value();
    const bool lost_now = !landed && written.has_exception() && taken_over(written.exception());
    auto next = with_state([&](state& s) {
        s.writing = false;
        if (landed) {
            // Only a landed write moves the ETag on; after any other outcome the next attempt, or
            // the delete, uses the old one.
            s.etag = written.value().etag;
            ++s.renewals;
        }
        s.lost = s.lost || lost_now;
        auto waiting = std::move(s.pending_release);
        // A moved-from optional still holds a value, so it is emptied explicitly.
        s.pending_release.reset();
        return std::make_pair(std::move(waiting), s.etag);
    });
    if (!landed) {
        if (lost_now) {
            base::log_warning("morvenic", "Lock {} was taken over by another writer; it is no longer renewed", path_);
        } else {
            base::log_warning("morvenic", "Lock {} could not be renewed, tried again later: {}", path_,
                              written.has_exception() ? base::exception_text(written.exception(), "unknown error")
                                                      : std::string("cancelled"));
        }
    }
    if (next.first) {
        // Released while the write was on its way: delete what it wrote.
        const auto waiting = std::move(*next.first);
        if (lost_now) {
            waiting.set_value();
            return;
        }
        try {
            remove_own(next.second)
                .then([waiting](async::result<void>&& removed) { async::forward_to(waiting, std::move(removed)); },
                      async::continuation_target::any_thread());
        } catch (...) {
            waiting.set_exception(std::current_exception());
        }
        return;
    }
    if (!lost_now) {
        schedule();
    }
}

async::promise<void> lock_renewal::remove_own(const std::string& etag)
{
    return writer_->remove_if_match(path_, etag).then([](bool) {}, async::continuation_target::any_thread());
}

async::promise<void> lock_renewal::release()
{
    // What to do once the mutex is dropped; at most one of remove_with and deferred is set, and
    // neither for a lost lock or a repeated release.
    struct decision {
        std::optional<async::timer_manager::timer_id> timer;
        std::optional<std::string> remove_with;
        std::optional<async::promise<void>> deferred;
    };
    auto d = with_state([](state& s) {
        decision out;
        // A second release completes at once, without waiting for the first one's delete.
        if (s.released) {
            return out;
        }
        s.released = true;
        out.timer = s.timer;
        s.timer.reset();
        // Deleting now with the old ETag could miss: if the write landed first, the object would
        // carry a new ETag and stay behind.
        if (s.writing) {
            auto [handle, result] = async::make_promise_handle<void>();
            s.pending_release = std::move(handle);
            out.deferred = std::move(result);
        } else if (!s.lost) {
            out.remove_with = s.etag;
        }
        return out;
    });
    if (d.timer) {
        async::timer_manager::cancel(*d.timer);
    }
    if (d.deferred) {
        return std::move(*d.deferred);
    }
    if (d.remove_with) {
        return remove_own(*d.remove_with);
    }
    return async::make_fulfilled_void();
}

std::string lock_renewal::etag() const
{
    return with_state([](const state& s) { return s.etag; });
}

std::uint64_t lock_renewal::renewals() const
{
    return with_state([](const state& s) { return s.renewals; });
}

bool lock_renewal::lost() const
{
    return with_state([](const state& s) { return s.lost; });
}

} // namespace morvlog::impl
