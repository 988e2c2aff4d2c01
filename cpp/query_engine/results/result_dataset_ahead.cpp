#include "query_engine/results/result_dataset_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/exception.hpp"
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
    : result_dataset_ahead(
          [make = std::move(make)](std::size_t count) mutable {
              std::vector<async::promise<result_target>> made;
              made.reserve(count);
              for (std::size_t i = 0; i < count; ++i) {
                  made.push_back(make());
              }
              return made;
          },
          1, lifetime, std::move(now))
{
}

result_dataset_ahead::result_dataset_ahead(batch_maker make, std::size_t batch, clock::duration lifetime,
                                           std::function<clock::time_point()> now)
    : make_(std::move(make))
    , batch_(std::max<std::size_t>(batch, 1))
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

std::optional<result_dataset_ahead::made_ahead> result_dataset_ahead::pop_ahead()
{
    const std::lock_guard lock(mutex_);
    if (ahead_.empty()) {
        return std::nullopt;
    }
    auto first = std::move(ahead_.front());
    ahead_.pop_front();
    return first;
}

async::promise<result_target> result_dataset_ahead::take(bool defer_next)
{
    const auto now = now_();
    bool close_to_last = true;
    {
        const std::lock_guard lock(mutex_);
        close_to_last = !last_take_ || now - *last_take_ <= lifetime_;
        last_take_ = now;
        deferred_ = defer_next && close_to_last;
    }
    std::optional<async::promise<result_target>> taken;
    while (!taken) {
        auto ahead = pop_ahead();
        if (!ahead) {
            break;
        }
        if (ahead->by != ::getpid()) {
            leave_after_fork(std::move(ahead->made));
        } else if (ahead->made.has_exception()) {
            // A failed making is dropped: its error belongs to no query, and
            // the query makes its own instead. It is told in the log.
            log_failed_making(std::move(ahead->made));
        } else if (now - ahead->at <= lifetime_ && !ahead->made.is_cancelled()) {
            taken = std::move(ahead->made);
        }
        // An old or failed one is dropped here, outside the lock.
    }
    if (!taken) {
        auto own = make_(1);
        if (own.empty()) {
            return async::make_error_promise<result_target>(
                std::make_exception_ptr(base::exception("The result dataset's making gave no dataset")));
        }
        taken = std::move(own.front());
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
        if (stopped_ || !ahead_.empty()) {
            return;
        }
    }
    std::vector<async::promise<result_target>> made;
    try {
        // The next queries' datasets belong to no query's trace: made under
        // this one's, their steps would show in this query's trace, which
        // may have ended long before they run.
        const auto untraced = base::activate_no_trace_context();
        made = make_(batch_);
    } catch (const std::exception& e) {
        log_message(2, "pg_morvenic: the result dataset of the next query could not be started: %s", e.what());
        return;
    } catch (...) {
        log_message(2, "pg_morvenic: the result dataset of the next query could not be started");
        return;
    }
    const auto at = now_();
    const auto by = ::getpid();
    {
        const std::lock_guard lock(mutex_);
        if (!stopped_ && ahead_.empty()) {
            for (auto& one : made) {
                ahead_.push_back(made_ahead{std::move(one), at, by});
            }
            made.clear();
        }
    }
    // Another take stored its own meanwhile, or the exit stopped the
    // makings: these are dropped here, outside the lock.
}

void result_dataset_ahead::stop() noexcept
{
    std::deque<made_ahead> ahead;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        ahead.swap(ahead_);
    }
    for (auto& one : ahead) {
        if (one.by != ::getpid()) {
            leave_after_fork(std::move(one.made));
        }
    }
}

} // namespace query_engine
