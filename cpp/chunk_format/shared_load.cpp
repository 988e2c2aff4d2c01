/*
 * Lets concurrent requests share one asynchronous load. The first join() launches it, later ones
 * only register a waiter, and finish() records the outcome and completes them together. The state
 * sits behind one lock, while starting, cancelling and completing happen outside it. A generation
 * number, raised on every start and on every abandonment, lets a late completion be recognised and
 * dropped.
 */
#include "chunk_format/shared_load.hpp"

#include <mutex>

#include "chunk_format/exception.hpp"

namespace chunk_format::impl {

std::variant<async::promise<void>, shared_load::registration> shared_load::join(std::int32_t priority,
                                                                                const starter& start)
{
    registration r{std::make_shared<waiter_state>(), 0};
    bool starts = false;
    std::uint64_t generation = 0;
    std::shared_ptr<async::promise<value>> running;
    {
        std::lock_guard guard(lock_);
        if (phase_ == phase::loaded) {
            return async::make_fulfilled_void();
        }
        // The waiter is registered under the same lock that reads the phase, so finish() cannot
        // slip in between and leave it uncompleted.
        r.slot = waiters_.add(r.state);
        // A failed load is not kept: the next request loads again.
        if (phase_ == phase::idle || phase_ == phase::failed) {
            phase_ = phase::loading;
            error_ = nullptr;
            generation = ++generation_;
            starts = true;
        } else {
            // This is null while another thread is still inside launch(); the new priority is then
            // not forwarded.
            running = in_flight_;
        }
    }
    if (starts) {
        launch(priority, generation, start);
    } else if (running) {
        running->set_priority(priority);
    }
    return r;
}

void shared_load::launch(std::int32_t priority, std::uint64_t generation, const starter& start)
{
    std::shared_ptr<async::promise<value>> load;
    try {
        // A starter that throws is handled like a load that failed, so the waiters already
        // registered receive its exception instead of join() throwing.
        load = std::make_shared<async::promise<value>>(start(priority));
    } catch (...) {
        async::result<value> failed;
        failed.state.emplace<async::result<value>::exception_index>(std::current_exception());
        finish(generation, std::move(failed));
        return;
    }
    // The promise is kept in in_flight_, so a strong reference in its continuation would form a
    // cycle that keeps this object alive.
    std::weak_ptr<shared_load> weak = weak_from_this();
    load->then(
        [weak, generation](async::result<value>&& outcome) {
            if (auto self = weak.lock()) {
                self->finish(generation, std::move(outcome));
            }
        },
        async::continuation_target::any_thread());
    bool stale = false;
    {
        std::lock_guard guard(lock_);
        // Between start() and this point the last waiter may have left or the owner may have
        // abandoned the load. They found in_flight_ empty and could cancel nothing, so the cancel
        // falls to this function.
        stale = generation != generation_;
        // The load may already have finished, in which case the phase has moved on and the promise
        // must not be stored.
        if (!stale && phase_ == phase::loading) {
            in_flight_ = load;
        }
    }
    if (stale) {
        load->cancel();
    }
}

void shared_load::finish(std::uint64_t generation, async::result<value>&& outcome)
{
    std::vector<std::shared_ptr<waiter_state>> waiters;
    std::shared_ptr<async::promise<value>> finished;
    std::exception_ptr error;
    {
        std::lock_guard guard(lock_);
        // A completion from a load that was cancelled or replaced must not touch the state of the
        // current one.
        if (generation != generation_ || phase_ != phase::loading) {
            return;
        }
        if (outcome.has_value()) {
            value_ = std::move(outcome.value());
            phase_ = phase::loaded;
        } else {
            error_ = outcome.has_exception()
                         ? outcome.exception()
                         : std::make_exception_ptr(chunk_format::exception("Chunk load was cancelled"));
            error = error_;
            phase_ = phase::failed;
        }
        waiters = waiters_.take_all();
        // Moving the promise to a local delays its destruction until the lock is released.
        finished = std::move(in_flight_);
    }
    // Completing a waiter can run its continuations, which may call back into this object, so
    // lock_ must not be held here.
    complete_waiters(waiters, error);
}

void shared_load::release(int slot, const waiter_state* state)
{
    std::shared_ptr<async::promise<value>> abandoned;
    {
        std::lock_guard guard(lock_);
        // The load is given up only if this call really removed a waiter, none remain and it is
        // still running.
        if (!waiters_.remove(slot, state) || waiters_.active() != 0 || phase_ != phase::loading) {
            return;
        }
        abandoned = std::move(in_flight_);
        phase_ = phase::idle;
        // Raising the generation makes finish() ignore whatever the cancelled load still reports,
        // and makes launch() cancel a promise not yet stored.
        ++generation_;
    }
    if (abandoned) {
        abandoned->cancel();
    }
}

void shared_load::raise_priority(std::int32_t priority)
{
    std::shared_ptr<async::promise<value>> running;
    {
        std::lock_guard guard(lock_);
        running = in_flight_;
    }
    if (running) {
        running->set_priority(priority);
    }
}

shared_load::value shared_load::result() const
{
    std::lock_guard guard(lock_);
    if (phase_ == phase::failed) {
        std::rethrow_exception(error_);
    }
    return value_;
}

shared_load::value shared_load::loaded_value() const
{
    std::lock_guard guard(lock_);
    return phase_ == phase::loaded ? value_ : value();
}

void shared_load::abandon()
{
    std::shared_ptr<async::promise<value>> running;
    {
        std::lock_guard guard(lock_);
        running = std::move(in_flight_);
        ++generation_;
        // A finished load keeps its phase, so a loaded value remains available after this call.
        if (phase_ == phase::loading) {
            phase_ = phase::idle;
        }
    }
    if (running) {
        running->cancel();
    }
}

} // namespace chunk_format::impl
