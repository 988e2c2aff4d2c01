#include "query_engine/results/result_dataset_ahead.hpp"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <utility>

#include "base/trace_context.hpp"
#include "query_engine/session/messages.hpp"

namespace query_engine {

namespace {

// A dataset made ahead by the parent of a forked child: its making may have
// been queued on a main queue the child does not run, and its objects may
// hold locks of threads the child does not have. It is neither waited for
// nor destroyed: it is left, as the queues leave their state after a fork.
void leave_after_fork(async::promise<result_target> made)
{
    static_cast<void>(new async::promise<result_target>(std::move(made)));
}

void log_failed_making(async::promise<result_target> made) noexcept
{
    try {
        static_cast<void>(std::move(made).get());
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: the result dataset made ahead failed: %s", e.what());
    } catch (...) {
        log_message(2, "pg_morvenic: the result dataset made ahead failed");
    }
}

} // namespace

result_dataset_ahead::result_dataset_ahead(maker make, clock::duration lifetime, std::function<clock::time_point()> now)
    : make_(std::move(make))
    , lifetime_(lifetime)
    , now_(std::move(now))
{
}

result_dataset_ahead::~result_dataset_ahead() = default;

async::promise<result_target> result_dataset_ahead::take()
{
    return take(false);
}

async::promise<result_target> result_dataset_ahead::take_deferring_next()
{
    return take(true);
}

void result_dataset_ahead::make_deferred() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        if (!std::exchange(deferred_, false)) {
            return;
        }
    }
    make_next();
}

async::promise<result_target> result_dataset_ahead::take(bool defer_next)
{
    std::optional<async::promise<result_target>> ahead;
    clock::time_point made_at;
    pid_t made_by = 0;
    const auto now = now_();
    bool close_to_last = true;
    {
        const std::lock_guard lock(mutex_);
        ahead = std::exchange(next_, std::nullopt);
        made_at = made_at_;
        made_by = made_by_;
        close_to_last = !last_take_ || now - *last_take_ <= lifetime_;
        last_take_ = now;
        deferred_ = defer_next && close_to_last;
    }
    std::optional<async::promise<result_target>> taken;
    if (ahead) {
        if (made_by != ::getpid()) {
            leave_after_fork(std::move(*ahead));
            ahead.reset();
        } else if (ahead->has_exception()) {
            // A failed making is dropped: its error belongs to no query, and
            // the query makes its own instead. It is told in the log.
            log_failed_making(std::move(*ahead));
            ahead.reset();
        } else if (now - made_at <= lifetime_ && !ahead->is_cancelled()) {
            taken = std::move(*ahead);
            ahead.reset();
        }
    }
    // An old or failed one is dropped here, outside the lock.
    ahead.reset();
    if (!taken) {
        taken = make_();
    }
    // A query long after the one before is likely followed by none soon:
    // a dataset made ahead for it would only be dropped.
    if (close_to_last && !defer_next) {
        make_next();
    }
    return std::move(*taken);
}

void result_dataset_ahead::make_next() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        if (stopped_ || next_) {
            return;
        }
    }
    std::optional<async::promise<result_target>> made;
    try {
        // The next query's dataset belongs to no query's trace: made under
        // this one's, its steps would show in this query's trace, which may
        // have ended long before they run.
        const auto untraced = base::activate_no_trace_context();
        made = make_();
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: the result dataset of the next query could not be started: %s", e.what());
        return;
    } catch (...) {
        log_message(2, "pg_morvenic: the result dataset of the next query could not be started");
        return;
    }
    const auto at = now_();
    {
        const std::lock_guard lock(mutex_);
        if (!stopped_ && !next_) {
            next_ = std::exchange(made, std::nullopt);
            made_at_ = at;
            made_by_ = ::getpid();
        }
    }
    // Another take stored its own meanwhile, or the exit stopped the
    // makings: this one is dropped here, outside the lock.
}

void result_dataset_ahead::stop() noexcept
{
    std::optional<async::promise<result_target>> ahead;
    pid_t made_by = 0;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        ahead = std::exchange(next_, std::nullopt);
        made_by = made_by_;
    }
    if (ahead && made_by != ::getpid()) {
        leave_after_fork(std::move(*ahead));
    }
}

} // namespace query_engine
