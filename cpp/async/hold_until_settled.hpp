#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async/exception.hpp"
#include "async/promise.hpp"

namespace async {

// The outcome of `work`, with `kept` alive until `work` has settled (a value,
// a failure or a cancellation) and destroyed before the outcome is handed on:
// a waiter that sees the outcome sees `kept` released. Cancelling the
// returned promise cancels `work` as well, and a cancelled `work` fails the
// returned promise with `operation_cancelled` rather than leaving it pending.
// `kept` is destroyed on the thread that settles `work` (or that cancels).
template <typename T, typename Kept>
promise<T> hold_until_settled(promise<T> work, Kept kept);

namespace impl {

// What a relay keeps when it keeps nothing alive.
struct nothing_kept {};

// The failure hook that hands a failure on as it is.
struct same_failure {
    std::exception_ptr operator()(std::exception_ptr error) const noexcept { return error; }
};

// The continuation on the work: releases what it keeps, then hands the
// outcome to the relay, a failure as `on_failure(error)` gives it (a hook
// that throws settles the relay with what it threw). A cancelled work, or
// one that ended without calling it, fails the relay with
// `operation_cancelled`, which the hook does not see.
template <typename T, typename Kept, typename OnFailure = same_failure>
class settle_relay {
public:
    settle_relay(handle_base<T> relay, Kept kept, OnFailure on_failure = {})
        : relay_(std::move(relay))
        , kept_(std::move(kept))
        , on_failure_(std::move(on_failure))
        , armed_(true)
    {
    }
    settle_relay(settle_relay&& other) noexcept
        : relay_(std::move(other.relay_))
        , kept_(std::move(other.kept_))
        , on_failure_(std::move(other.on_failure_))
        , armed_(std::exchange(other.armed_, false))
    {
        other.kept_.reset();
    }
    settle_relay& operator=(settle_relay&&) = delete;
    // Destroyed uncalled, the work ended without a result: cancelled by the
    // relay's consumer (the relay is cancelled already and ignores this), or
    // by its own producer.
    ~settle_relay()
    {
        if (armed_) {
            kept_.reset();
            relay_.set_exception(std::make_exception_ptr(operation_cancelled()));
        }
    }

    void operator()(result<T>&& outcome)
    {
        armed_ = false;
        kept_.reset();
        if (outcome.is_cancelled()) {
            relay_.set_exception(std::make_exception_ptr(operation_cancelled()));
            return;
        }
        if (outcome.has_exception()) {
            // A hook that throws (one that cannot allocate its text, say)
            // still settles the relay, with what it threw.
            std::exception_ptr handed;
            try {
                handed = on_failure_(outcome.exception());
            } catch (...) {
                handed = std::current_exception();
            }
            relay_.set_exception(std::move(handed));
            return;
        }
        forward_to(relay_, std::move(outcome));
    }

private:
    handle_base<T> relay_;
    std::optional<Kept> kept_;
    OnFailure on_failure_;
    bool armed_;
};

// The holder kind of the returned promise: the relay's state, and the work,
// which a cancel reaches. The work's promise is not changed after it was
// given its continuation, so only its own thread-safe operations are called
// from here.
template <typename T>
class cancel_reaching {
public:
    cancel_reaching(handle_base<T> relay, std::shared_ptr<promise<T>> work)
        : relay_(std::move(relay))
        , work_(std::move(work))
    {
    }

    bool cancel()
    {
        const bool had_result = relay_.cancel();
        work_->cancel();
        return had_result;
    }
    float progress() { return relay_.is_ready() ? 1.0f : work_->progress(); }
    void set_priority(std::int32_t priority) { work_->set_priority(priority); }
    bool is_cancelled() { return relay_.is_cancelled(); }
    bool has_exception() { return relay_.has_exception(); }
    bool is_ready() { return relay_.is_ready(); }
    T get() { return relay_.get(); }
    void then(continuation_record<T> record) { relay_.then(std::move(record)); }
    void set_cleanup(cleanup_function cleanup) { relay_.set_cleanup(std::move(cleanup)); }
    bool has_cleanup() { return relay_.has_cleanup(); }

private:
    handle_base<T> relay_;
    std::shared_ptr<promise<T>> work_;
};

// The outcome of `work` through a `settle_relay` of `kept` and
// `on_failure`, behind a promise whose cancel reaches `work`.
template <typename T, typename Kept, typename OnFailure>
promise<T> relay_outcome(promise<T> work, Kept kept, OnFailure on_failure)
{
    auto data = ::async::impl::allocate_state<impl::shared_state<T>>();
    handle_base<T> relay(data);
    auto held = ::async::impl::allocate_state<promise<T>>(std::move(work));
    promise<T> consumer(
        std::make_unique<impl::concrete_holder_<T, impl::cancel_reaching<T>>>(handle_base<T>(std::move(data)), held));
    held->then(settle_relay<T, Kept, OnFailure>(std::move(relay), std::move(kept), std::move(on_failure)),
               continuation_target::any_thread());
    return consumer;
}

} // namespace impl

template <typename T, typename Kept>
promise<T> hold_until_settled(promise<T> work, Kept kept)
{
    return impl::relay_outcome(std::move(work), std::move(kept), impl::same_failure{});
}

} // namespace async
