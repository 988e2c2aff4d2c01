/*
 * Carries the outcome of an asynchronous operation to one Python consumer, either a blocking
 * result() or an asyncio await. The constructor chains the operation's promise to an internal
 * handle, and both consumers read the promise paired with that handle, so a cancellation reaches
 * them the same way as a value or a failure. The consumer state decides who may act: the wrapper
 * accepts a request only while it is idle, and delivery to asyncio happens only while it is
 * awaiting.
 */
#pragma once

#include <mutex>
#include <vector>

// Definitions of the future templates. Included only by the sources that
// instantiate them; everyone else includes "py_core/future.hpp".

#include <future>
#include <utility>

#include "async/exception.hpp"
#include "py_core/exception.hpp"
#include "py_core/future.hpp"
#include "py_core/lock_retake.hpp"
#include "py_core/python_gate.hpp"

namespace py_core::impl {

// The continuation on the operation's promise: moves its outcome into the
// handle. Destroyed without having run (the operation was cancelled, or its
// task was dropped), it fails the handle with `operation_cancelled`, so no
// consumer waits forever.
template <typename T>
class move_into_handle {
public:
    explicit move_into_handle(async::handle_base<T> handle) : handle_(std::move(handle)) {}
    // Disarms the source, otherwise destroying the moved-from object would fail the handle before
    // the outcome arrives.
    move_into_handle(move_into_handle&& other) noexcept
        : handle_(std::move(other.handle_))
        , armed_(std::exchange(other.armed_, false))
    {
    }
    move_into_handle& operator=(move_into_handle&&) = delete;
    ~move_into_handle()
    {
        if (armed_) {
            handle_.set_exception(std::make_exception_ptr(async::operation_cancelled()));
        }
    }

    void operator()(async::result<T>&& outcome)
    {
        // Cleared before the handle is set, so that the destructor does not settle it a second
        // time.
        armed_ = false;
        if (outcome.has_exception()) {
            handle_.set_exception(outcome.exception());
        } else {
            handle_.set_value(std::move(outcome.value()));
        }
    }

private:
    async::handle_base<T> handle_;
    bool armed_ = true;
};

// The continuation of an await on the handle. Holds the future alive; when
// dropped without having run it delivers a cancellation, so the awaiting
// coroutine is not left hanging.
template <typename T>
class await_completion {
public:
    await_completion(std::shared_ptr<cancellable> owner, future_core<T>* core) : owner_(std::move(owner)), core_(core)
    {
    }
    await_completion(await_completion&& other) noexcept
        : owner_(std::move(other.owner_))
        , core_(std::exchange(other.core_, nullptr))
    {
    }
    await_completion& operator=(await_completion&&) = delete;
    ~await_completion()
    {
        if (core_ != nullptr) {
            async::result<T> cancelled;
            cancelled.state.template emplace<async::result<T>::exception_index>(
                std::make_exception_ptr(async::operation_cancelled()));
            // Runs while owner_ still holds the future. A moved-from or already run continuation
            // has a null core_ and delivers nothing.
            std::exchange(core_, nullptr)->complete(std::move(cancelled));
        }
    }

    void operator()(async::result<T>&& outcome) { std::exchange(core_, nullptr)->complete(std::move(outcome)); }

private:
    std::shared_ptr<cancellable> owner_;
    future_core<T>* core_;
};

template <typename T>
future_core<T>::future_core(async::promise<T> source, converter_type converter, error_converter errors)
    : source_(std::move(source))
    , converter_(std::move(converter))
    , error_converter_(std::move(errors))
{
    auto [handle, delivered] = async::make_promise_handle<T>();
    handle_ = std::move(handle);
    delivered_ = std::move(delivered);
    // With no operation to wait for, the handle fails at once, so a later result() or await() ends
    // instead of blocking.
    if (source_.empty()) {
        handle_.set_exception(std::make_exception_ptr(async::operation_cancelled()));
        return;
    }
    source_.then(move_into_handle<T>(handle_), async::continuation_target::main());
}

// Keeps Python objects that outlive the interpreter for the rest of the
// process: releasing them would touch a finalised interpreter.
inline void park_unreleasable(std::optional<asyncio_binding>&& binding)
{
    static std::mutex lock;
    // Never destroyed, since destroying the vector at exit would release the very objects it
    // keeps.
    static auto* parked = new std::vector<std::optional<asyncio_binding>>();
    const std::lock_guard<std::mutex> guard(lock);
    parked->push_back(std::move(binding));
}

template <typename T>
future_core<T>::~future_core()
{
    // The last owner may be a continuation rather than Python code, so the binding's references
    // are dropped under a python_call.
    if (binding_) {
        python_call call;
        if (call) {
            binding_.reset();
        } else {
            // The interpreter is gone; its objects cannot be released any more.
            park_unreleasable(std::move(binding_));
        }
    }
}

template <typename T>
pybind11::object future_core<T>::result()
{
    // Set before the interpreter lock is released, so another Python thread calling in during the
    // wait finds the future taken.
    state_ = consumer_state::result_requested;
    std::optional<async::impl::stored_t<T>> value;
    {
        // Waiting with the lock held would block any continuation that needs Python. The scope
        // ends before the converter runs, because that builds Python objects. A failed operation
        // is rethrown by get() and skips the converter.
        const lock_released release;
        auto ready = async::to_std_future(delivered_);
        if constexpr (std::is_void_v<T>) {
            ready.get();
            value.emplace();
        } else {
            value.emplace(ready.get());
        }
    }
    return converter_(std::move(*value));
}

template <typename T>
pybind11::object future_core<T>::await(std::shared_ptr<cancellable> owner)
{
    auto binding = asyncio_binding::create();
    // Copied out first, because complete() resets binding_ and may already run inside then().
    pybind11::object future = binding.future;
    binding_.emplace(std::move(binding));
    // The binding and this state must be in place before then(): complete() returns without
    // delivering when either is missing.
    state_ = consumer_state::awaiting;
    delivered_.then(await_completion<T>(owner, this), async::continuation_target::main());
    // If the outcome was delivered during then(), the state is done and binding_ is empty, so
    // there is nothing left to hook.
    if (state_ == consumer_state::awaiting) {
        binding_->on_cancelled([owner] { owner->cancel(); });
    }
    return future;
}

template <typename T>
void future_core<T>::cancel()
{
    if (!source_.empty() && !source_.is_ready()) {
        source_.cancel();
    }
    python_call call;
    // Only an awaiting consumer has an asyncio future to cancel; one blocked in result() is woken
    // through the handle.
    if (call && state_ == consumer_state::awaiting && binding_) {
        binding_->cancel_on_loop();
    }
}

template <typename T>
void future_core<T>::complete(async::result<T>&& outcome)
{
    python_call call;
    if (!call || state_ != consumer_state::awaiting || !binding_) {
        return;
    }
    // A conversion that throws is delivered as the future's exception, so the coroutine still
    // wakes up. Delivery can itself raise a Python error, which is reported as unraisable because
    // no Python caller is there to receive it.
    try {
        if (outcome.has_exception()) {
            binding_->deliver_exception(error_converter_(outcome.exception()));
        } else {
            binding_->deliver_result(converter_(std::move(outcome.value())));
        }
    } catch (pybind11::error_already_set& error) {
        try {
            binding_->deliver_exception(error.value());
        } catch (pybind11::error_already_set& again) {
            again.discard_as_unraisable("delivering the result of a morvenic future");
        }
    } catch (...) {
        try {
            binding_->deliver_exception(exception_to_runtime_error(std::current_exception()));
        } catch (pybind11::error_already_set& again) {
            again.discard_as_unraisable("delivering the result of a morvenic future");
        }
    }
    // Drops the Python references while python_call is still in scope; the done state keeps a
    // later cancel() away from the loop.
    binding_.reset();
    state_ = consumer_state::done;
}

} // namespace py_core::impl

namespace py_core {

template <typename T>
future_wrapper<T>::future_wrapper(async::promise<T> source, converter_type converter, error_converter errors)
    : core_(
          std::move(source), [converter = std::move(converter)](T&& value) { return converter(std::move(value)); },
          std::move(errors))
{
}

template <typename T>
pybind11::object future_wrapper<T>::result()
{
    // Nothing here sets the state back to idle, so a future serves one result() or one await(),
    // even after it has finished.
    if (!core_.idle()) {
        throw future_callback_already_set();
    }
    return core_.result();
}

template <typename T>
pybind11::object future_wrapper<T>::await()
{
    if (!core_.idle()) {
        throw future_callback_already_set();
    }
    // Passes itself as owner, so the core outlives the pending continuation. The wrapper must
    // therefore be held by a shared_ptr.
    return core_.await(shared_from_this());
}

} // namespace py_core
