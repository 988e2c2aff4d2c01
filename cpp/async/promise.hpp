#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/exception.hpp"
#include "async/impl/failure_scope.hpp"
#include "async/impl/holder.hpp"
#include "async/result.hpp"

namespace async {

template <typename T>
class promise;

namespace impl {

template <typename R>
struct unwrap_promise {
    using type = R;
    static constexpr bool nested = false;
};
template <typename U>
struct unwrap_promise<promise<U>> {
    using type = U;
    static constexpr bool nested = true;
};

// What a chained function returns for a value of type `From`.
template <typename From, typename F>
struct chain_return {
    using type = std::invoke_result_t<F&, From&&>;
};
template <typename F>
struct chain_return<void, F> {
    using type = std::invoke_result_t<F&>;
};
template <typename From, typename F>
using chain_return_t = typename chain_return<From, F>::type;

template <typename F, typename From>
inline constexpr bool takes_value = std::is_invocable_v<F&, From&&>;
template <typename F>
inline constexpr bool takes_value<F, void> = std::is_invocable_v<F&>;

// A function of the value (rather than of the whole result).
template <typename F, typename From>
concept value_function = !
std::is_invocable_v<std::decay_t<F>&, result<From>&&>&& takes_value<std::decay_t<F>, From>;

template <typename From, typename F>
auto make_chain(promise<From>&& first, F&& function, continuation_target target)
    -> promise<typename unwrap_promise<chain_return_t<From, std::decay_t<F>>>::type>;

} // namespace impl

// Single-owner handle to a value of type T (or to nothing, for void) that is
// produced later, possibly on another thread. Promises move; they do not
// copy. Destroying a promise does not cancel its work.
template <typename T>
class promise {
public:
    using value_type = T;

    promise() noexcept = default;
    explicit promise(std::unique_ptr<impl::holder_<T>> holder) noexcept : holder_(std::move(holder)) {}
    promise(promise&&) noexcept = default;
    promise& operator=(promise&&) noexcept = default;

    bool empty() const noexcept { return holder_ == nullptr; }

    // Cancels the work: the continuation is destroyed uncalled and a late
    // success runs the cleanup callback. True for an empty promise.
    bool cancel() { return !holder_ || holder_->cancel(); }
    float progress() const { return holder_ ? holder_->progress() : 0.0f; }
    void set_priority(std::int32_t priority) const
    {
        if (holder_) {
            holder_->set_priority(priority);
        }
    }
    bool is_cancelled() const { return holder_ && holder_->is_cancelled(); }
    bool has_exception() const { return holder_ && holder_->has_exception(); }
    bool is_ready() const { return holder_ && holder_->is_ready(); }
    // Completed with a value, which `get` takes at once: what follows can
    // run here, with no continuation to wait for what is already there.
    bool holds_value() const { return is_ready() && !has_exception() && !is_cancelled(); }

    // Takes the result: returns the value or rethrows the exception. Throws
    // `std::domain_error` "Request already handled" when there is no result
    // to take (pending, cancelled, or already taken).
    T get()
    {
        if (!holder_) {
            throw std::domain_error(impl::request_already_handled);
        }
        return holder_->get();
    }

    // Called with the moved-out result once there is one; replaces a previous
    // continuation. Runs on the main queue unless another target is given.
    // Throws `std::domain_error` "Request already handled" on an empty
    // promise, whose continuation could never run.
    template <typename F>
        requires std::is_invocable_v<F&, result<T>&&>
    void then(F&& continuation, continuation_target target = continuation_target::main())
    {
        if (!holder_) {
            throw std::domain_error(impl::request_already_handled);
        }
        auto function = impl::erase_callable<impl::continuation_function<T>>(std::forward<F>(continuation));
        holder_->then(
            impl::continuation_record<T>{std::move(function), std::move(target), base::capture_trace_context()});
    }

    // Chains further work: `function` receives the value (nothing for void)
    // and returns the next value or a promise that is then followed. An error
    // skips the function and fails the chain; an exception of the function
    // fails it too. Consumes this promise; cancelling the chain cancels the
    // stage it is waiting for. The function runs on `target` (the main queue
    // by default).
    template <typename F>
        requires impl::value_function<F, T>
    auto then(F&& function, continuation_target target = continuation_target::main()) &&
    {
        return impl::make_chain(std::move(*this), std::forward<F>(function), std::move(target));
    }

    // Called with the cleanup's work left undone: when the result of work
    // that succeeded is dropped by a cancellation.
    void set_cleanup(impl::cleanup_function cleanup) const
    {
        if (holder_) {
            holder_->set_cleanup(std::move(cleanup));
        }
    }
    bool has_cleanup() const { return holder_ && holder_->has_cleanup(); }

    impl::holder_<T>* holder() const noexcept { return holder_.get(); }

private:
    std::unique_ptr<impl::holder_<T>> holder_;
};

// Producer side of a state: a shared reference through which results are
// stored. Also the holder kind of plain promises.
template <typename T, typename Extra = std::monostate>
class handle_base {
public:
    using data_type = impl::shared_state<T, Extra>;

    handle_base() = default;
    explicit handle_base(std::shared_ptr<data_type> data) noexcept : data_(std::move(data)) {}

    void set_value(impl::stored_t<T> value) const { impl::store_value(*data_, std::move(value)); }
    void set_value() const
        requires std::is_void_v<T>
    {
        impl::store_value(*data_, impl::void_value{});
    }
    void set_exception(std::exception_ptr error) const { impl::store_exception(*data_, std::move(error)); }
    // Cancels the state; with `run_cleanup` the cleanup runs whatever it held.
    bool cancel(bool run_cleanup) const
    {
        return impl::cancel_state(*data_, run_cleanup ? impl::cancel_mode::with_cleanup : impl::cancel_mode::normal);
    }

    // Holder operations.
    bool cancel() const { return impl::cancel_state(*data_, impl::cancel_mode::normal); }
    float progress() const { return impl::state_is_ready(*data_) ? 1.0f : 0.0f; }
    void set_priority(std::int32_t) const {}
    bool is_cancelled() const { return impl::state_is_cancelled(*data_); }
    bool has_exception() const { return impl::state_has_exception(*data_); }
    bool is_ready() const { return impl::state_is_ready(*data_); }
    T get() const { return impl::take_result<T>(*data_); }
    void then(impl::continuation_record<T> record) const { impl::install_continuation(*data_, std::move(record)); }
    void set_cleanup(impl::cleanup_function cleanup) const { impl::state_set_cleanup(*data_, std::move(cleanup)); }
    bool has_cleanup() const { return impl::state_has_cleanup(*data_); }

    const std::shared_ptr<data_type>& data() const noexcept { return data_; }

private:
    std::shared_ptr<data_type> data_;
};

// A pending state: the producer keeps the handle, the consumer the promise.
// When every copy of the handle is gone without a result the promise is
// cancelled, or fails with the error that stopped its producer's task or
// continuation: no consumer waits for a producer that no longer exists.
template <typename T>
std::pair<handle_base<T>, promise<T>> make_promise_handle()
{
    auto data = impl::allocate_state<impl::shared_state<T>>();
    // The producer's references share one token, which settles the state
    // should they all go without a result (see `settle_abandoned`).
    auto token = impl::allocate_state<impl::producer_token<T>>(data);
    auto* const state = token->state.get();
    handle_base<T> producer(std::shared_ptr<impl::shared_state<T>>(std::move(token), state));
    promise<T> consumer(std::make_unique<impl::concrete_holder_<T, handle_base<T>>>(std::move(data)));
    return {std::move(producer), std::move(consumer)};
}

namespace impl {

// The holder kind of a promise that is settled when it is made. No producer
// shares its state, so the state lives in the holder: one allocation, and
// the same rules as a state reached through a handle.
template <typename T>
class settled_state {
public:
    template <std::size_t Index, typename... Args>
    explicit settled_state(std::in_place_index_t<Index>, Args&&... args)
    {
        data_.block->state.template emplace<Index>(std::forward<Args>(args)...);
    }

    bool cancel() { return cancel_state(data_, cancel_mode::normal); }
    float progress() { return state_is_ready(data_) ? 1.0f : 0.0f; }
    void set_priority(std::int32_t) {}
    bool is_cancelled() { return state_is_cancelled(data_); }
    bool has_exception() { return state_has_exception(data_); }
    bool is_ready() { return state_is_ready(data_); }
    T get() { return take_result<T>(data_); }
    void then(continuation_record<T> record) { install_continuation(data_, std::move(record)); }
    void set_cleanup(cleanup_function cleanup) { state_set_cleanup(data_, std::move(cleanup)); }
    bool has_cleanup() { return state_has_cleanup(data_); }

private:
    shared_state<T> data_;
};

} // namespace impl

template <typename T>
promise<std::decay_t<T>> make_fulfilled_promise(T&& value)
{
    using V = std::decay_t<T>;
    return promise<V>(std::make_unique<impl::concrete_holder_<V, impl::settled_state<V>>>(
        std::in_place_index<result<V>::value_index>, std::forward<T>(value)));
}

promise<void> make_fulfilled_void();

template <typename T>
promise<T> make_error_promise(std::exception_ptr error)
{
    return promise<T>(std::make_unique<impl::concrete_holder_<T, impl::settled_state<T>>>(
        std::in_place_index<result<T>::exception_index>, std::move(error)));
}

// The future of a promise; a promise cancelled before it completed makes the
// future throw `operation_cancelled`. The value is handed over on the thread
// that completes the promise, so the future may be waited on from any thread
// that is not needed to produce the value, the main-queue thread included.
// From an lvalue the caller keeps the promise and may still cancel it; from
// an rvalue the promise is consumed (which does not cancel its work).
template <typename T>
std::future<T> to_std_future(promise<T>& p);
template <typename T>
std::future<T> to_std_future(promise<T>&& p);

// Keeps an unobserved promise alive until it finishes; a failure is logged.
template <typename T>
void detach(promise<T> p);

// Settles the detached promises: those not finished within `grace` are
// cancelled, and "Detached promises did not complete within timeout." is
// logged. Then releases the process-wide main-queue handle.
void drain_detached_promises(std::chrono::milliseconds grace = std::chrono::seconds(1));

namespace impl {

// A non-zero 64-bit value, unique within the process.
std::uint64_t random_id() noexcept;

// ---- the std::future bridge ----

template <typename T>
class future_bridge {
public:
    explicit future_bridge(std::promise<T> target) : target_(std::move(target)), armed_(true) {}
    future_bridge(future_bridge&& other) noexcept
        : target_(std::move(other.target_))
        , armed_(std::exchange(other.armed_, false))
    {
    }
    future_bridge& operator=(future_bridge&&) = delete;
    ~future_bridge()
    {
        if (!armed_) {
            return;
        }
        // Destroyed uncalled: the promise was cancelled, or the task that
        // was to deliver its result failed with the error in flight. Should
        // even the error not be made, the target's own destruction tells
        // the waiter of a broken promise.
        try {
            auto error = impl::take_failure_in_flight();
            target_.set_exception(error ? std::move(error) : std::make_exception_ptr(operation_cancelled()));
        } catch (...) {
        }
    }

    void operator()(result<T>&& r)
    {
        armed_ = false;
        forward_to(target_, std::move(r));
    }

private:
    std::promise<T> target_;
    bool armed_;
};

// ---- detached promises ----

class detached_entry {
public:
    virtual ~detached_entry();
    // Holds a result, or was cancelled.
    virtual bool finished() = 0;
    // Takes the result of a finished promise; returns the failure text, if any.
    virtual std::optional<std::string> settle() = 0;
    virtual void cancel() = 0;
};

template <typename T>
class detached_promise final : public detached_entry {
public:
    explicit detached_promise(promise<T> p) : promise_(std::move(p)) {}

    bool finished() override { return promise_.is_ready() || promise_.is_cancelled(); }

    std::optional<std::string> settle() override
    {
        if (!promise_.is_ready()) {
            return std::nullopt;
        }
        try {
            promise_.get();
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
        }
        return std::nullopt;
    }

    void cancel() override { promise_.cancel(); }

private:
    promise<T> promise_;
};

void add_detached(std::unique_ptr<detached_entry> entry);

} // namespace impl

template <typename T>
std::future<T> to_std_future(promise<T>& p)
{
    std::promise<T> target;
    auto future = target.get_future();
    p.then(impl::future_bridge<T>(std::move(target)), continuation_target::any_thread());
    return future;
}

template <typename T>
std::future<T> to_std_future(promise<T>&& p)
{
    promise<T> owned(std::move(p));
    return to_std_future(owned);
}

template <typename T>
void detach(promise<T> p)
{
    if (!p.empty()) {
        impl::add_detached(std::make_unique<impl::detached_promise<T>>(std::move(p)));
    }
}

} // namespace async

#include "async/chained_promise.hpp"
