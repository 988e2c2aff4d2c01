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

// The continuation on the work: releases what it keeps, then hands the
// outcome to the relay.
template <typename T, typename Kept>
class settle_relay {
public:
    settle_relay(handle_base<T> relay, Kept kept) : relay_(std::move(relay)), kept_(std::move(kept)), armed_(true) {}
    settle_relay(settle_relay&& other) noexcept
        : relay_(std::move(other.relay_))
        , kept_(std::move(other.kept_))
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
        forward_to(relay_, std::move(outcome));
    }

private:
    handle_base<T> relay_;
    std::optional<Kept> kept_;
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

} // namespace impl

template <typename T, typename Kept>
promise<T> hold_until_settled(promise<T> work, Kept kept)
{
    auto data = ::async::impl::allocate_state<impl::shared_state<T>>();
    handle_base<T> relay(data);
    auto held = ::async::impl::allocate_state<promise<T>>(std::move(work));
    promise<T> consumer(
        std::make_unique<impl::concrete_holder_<T, impl::cancel_reaching<T>>>(handle_base<T>(std::move(data)), held));
    held->then(impl::settle_relay<T, Kept>(std::move(relay), std::move(kept)), continuation_target::any_thread());
    return consumer;
}

} // namespace async
