#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "async/retry_policy.hpp"
#include "async/timer_manager.hpp"

namespace async {

namespace impl {

// Runs `step` now, or, when called from inside another step on this thread,
// after that step returns: attempts that fail at once do not nest.
void run_trampolined(task_function step);

// Extra part of a retrying state. The loop fields (operation, attempts,
// back-off, predicate) are used by one attempt at a time; the others are
// guarded by the state's flag.
template <typename T>
struct retryable_promise_state_t {
    absl::AnyInvocable<promise<T>()> operation;
    std::shared_ptr<promise<T>> current;
    std::int32_t priority = 0;
    bool deadline_enforced = false;
    std::chrono::steady_clock::time_point deadline;
    std::int32_t attempts = 0;
    std::int32_t max_attempts = 0;
    backoff_state backoff;
    retry_predicate is_retryable;
    std::optional<timer_manager::timer_id> timer;
};

template <typename T>
using retry_state = shared_state<T, retryable_promise_state_t<T>>;

template <typename T>
bool retry_cancelled(retry_state<T>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->is_cancelled();
}

template <typename T>
void start_attempt(std::shared_ptr<retry_state<T>> s);

// The continuation on one attempt. An attempt that ends without a result
// (cancelled) ends the loop with `operation_cancelled`.
template <typename T>
class retry_attempt_done {
public:
    explicit retry_attempt_done(std::shared_ptr<retry_state<T>> s) : state_(std::move(s)) {}
    retry_attempt_done(retry_attempt_done&&) noexcept = default;
    retry_attempt_done& operator=(retry_attempt_done&&) = delete;
    ~retry_attempt_done()
    {
        if (state_) {
            store_exception(*state_, std::make_exception_ptr(operation_cancelled()));
        }
    }

    void operator()(result<T>&& r)
    {
        auto s = std::move(state_);
        auto& x = s->extra;
        ++x.attempts;
        if (r.has_value()) {
            store_value(*s, std::move(r.value()));
            return;
        }
        std::exception_ptr error = r.exception();
        const auto now = std::chrono::steady_clock::now();
        const bool retry = x.is_retryable && x.is_retryable(error) && x.attempts != x.max_attempts &&
                           (!x.deadline_enforced || now < x.deadline);
        if (!retry) {
            store_exception(*s, std::move(error));
            return;
        }
        const std::int64_t delay =
            x.backoff.initial_delay_ms > 0 ? retry_policy::next_delay(x.backoff, x.attempts - 1) : 0;
        if (x.deadline_enforced && now + std::chrono::milliseconds(delay) >= x.deadline) {
            store_exception(*s, std::move(error));
            return;
        }
        if (delay <= 0) {
            start_attempt(std::move(s));
            return;
        }
        schedule_retry(std::move(s), delay);
    }

private:
    static void schedule_retry(std::shared_ptr<retry_state<T>> s, std::int64_t delay)
    {
        std::int32_t priority;
        {
            std::lock_guard guard(s->flag);
            if (s->block && s->block->is_cancelled()) {
                return;
            }
            priority = s->extra.priority;
        }
        auto fired = std::make_shared<std::atomic<bool>>(false);
        const auto id = timer_manager::schedule(
            delay,
            [s, fired]() mutable {
                fired->store(true, std::memory_order_release);
                {
                    std::lock_guard guard(s->flag);
                    s->extra.timer.reset();
                }
                run_on_main([s = std::move(s)]() mutable { start_attempt(std::move(s)); });
            },
            priority);
        bool cancel_timer = false;
        {
            std::lock_guard guard(s->flag);
            if (s->block && s->block->is_cancelled()) {
                cancel_timer = true;
            } else if (!fired->load(std::memory_order_acquire)) {
                s->extra.timer = id;
            }
        }
        if (cancel_timer) {
            timer_manager::cancel(id);
        }
    }

    std::shared_ptr<retry_state<T>> state_;
};

template <typename T>
void start_attempt(std::shared_ptr<retry_state<T>> s)
{
    run_trampolined([s = std::move(s)]() mutable {
        if (retry_cancelled(*s)) {
            return;
        }
        promise<T> p;
        try {
            p = s->extra.operation();
        } catch (...) {
            p = make_error_promise<T>(std::current_exception());
        }
        if (p.empty()) {
            p = make_error_promise<T>(std::make_exception_ptr(operation_cancelled()));
        }
        auto attempt = ::async::impl::allocate_state<promise<T>>(std::move(p));
        std::shared_ptr<promise<T>> previous;
        bool cancelled;
        {
            std::lock_guard guard(s->flag);
            cancelled = s->block && s->block->is_cancelled();
            if (!cancelled) {
                previous = std::exchange(s->extra.current, attempt);
            }
        }
        if (cancelled) {
            attempt->cancel();
            return;
        }
        attempt->then(retry_attempt_done<T>(std::move(s)));
    });
}

// The holder kind of a retrying promise.
template <typename T>
class retryable_promise : public handle_base<T, retryable_promise_state_t<T>> {
public:
    using handle_base<T, retryable_promise_state_t<T>>::handle_base;

    // Cancels the state, the running attempt and a pending back-off timer.
    bool cancel() const
    {
        auto& s = *this->data();
        const bool present = cancel_state(s, cancel_mode::normal);
        std::shared_ptr<promise<T>> current;
        std::optional<timer_manager::timer_id> timer;
        {
            std::lock_guard guard(s.flag);
            current = std::move(s.extra.current);
            s.extra.current.reset();
            timer = std::exchange(s.extra.timer, std::nullopt);
        }
        if (timer) {
            timer_manager::cancel(*timer);
        }
        if (current) {
            current->cancel();
        }
        return present;
    }

    void set_priority(std::int32_t priority) const
    {
        auto& s = *this->data();
        std::shared_ptr<promise<T>> current;
        {
            std::lock_guard guard(s.flag);
            if (s.block && s.block->is_cancelled()) {
                return;
            }
            s.extra.priority = priority;
            current = s.extra.current;
        }
        if (current) {
            current->set_priority(priority);
        }
    }
};

} // namespace impl

// Runs `operation` (which returns a promise) and, while an attempt fails with
// an error the policy calls retryable, waits the back-off delay on the timer
// and tries again; the result is the first success or the last error.
// Without a deadline and with max attempts of 1 or less (no limit needs a
// deadline), the operation runs once and its own promise is returned.
template <typename F>
auto make_retryable_promise(F operation, retry_policy policy) -> std::invoke_result_t<F&>
{
    using P = std::invoke_result_t<F&>;
    using T = typename P::value_type;
    if (policy.max_attempts <= 1 && !policy.deadline_enforced) {
        try {
            return operation();
        } catch (...) {
            return make_error_promise<T>(std::current_exception());
        }
    }
    auto s = ::async::impl::allocate_state<impl::retry_state<T>>();
    auto& x = s->extra;
    x.operation = std::move(operation);
    x.deadline_enforced = policy.deadline_enforced;
    if (policy.deadline_enforced) {
        x.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(policy.deadline_ms);
    }
    x.max_attempts = policy.max_attempts;
    x.backoff = backoff_state::seeded(policy.initial_delay_ms, policy.max_delay_ms, policy.jitter);
    x.is_retryable = std::move(policy.is_retryable);
    promise<T> p(std::make_unique<impl::concrete_holder_<T, impl::retryable_promise<T>>>(s));
    impl::start_attempt(std::move(s));
    return p;
}

} // namespace async
