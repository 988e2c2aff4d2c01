#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "py_core/asyncio_binding.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/future_registry.hpp"

namespace py_core {

using error_converter = std::function<pybind11::object(std::exception_ptr)>;

// The untyped interface of a future with a value.
class future_base : public cancellable {
public:
    virtual bool is_completed() = 0;
    // Blocks (interpreter lock released) until the value is there.
    virtual pybind11::object result() = 0;
    // Starts an await; returns the asyncio future that will carry the value.
    virtual pybind11::object await() = 0;
};

namespace impl {

enum class consumer_state : unsigned char { idle, result_requested, awaiting, done };

// What `future_wrapper<T>` and `future_void_wrapper` share: the operation's
// promise, the settable handle that receives its outcome on the main queue,
// and the consumer bookkeeping. The consumer state and the asyncio binding
// are only touched with the interpreter lock held.
template <typename T>
class future_core {
public:
    using converter_type = std::function<pybind11::object(async::impl::stored_t<T>&&)>;

    future_core(async::promise<T> source, converter_type converter, error_converter errors);
    ~future_core();
    future_core(const future_core&) = delete;
    future_core& operator=(const future_core&) = delete;

    bool idle() const noexcept { return state_ == consumer_state::idle; }
    // The operation's own state: true once it holds its outcome (or the
    // outcome was taken out), false while pending and after a cancellation.
    bool is_completed() const { return !source_.empty() && source_.is_ready(); }

    // The blocking consumer; the caller has checked `idle()`. Waits with the
    // interpreter lock released and rethrows the operation's error.
    pybind11::object result();

    // The asyncio consumer; the caller has checked `idle()`. `owner` keeps
    // the future alive until the asyncio future has its outcome.
    pybind11::object await(std::shared_ptr<cancellable> owner);

    // Cancels the operation and, when awaited, the asyncio future.
    void cancel();

    // Runs on the main queue with the outcome of an awaited future.
    void complete(async::result<T>&& outcome);

private:
    consumer_state state_ = consumer_state::idle;
    std::optional<asyncio_binding> binding_;
    async::promise<T> source_;
    async::handle_base<T> handle_;
    async::promise<T> delivered_;
    converter_type converter_;
    error_converter error_converter_;
};

extern template class future_core<void>;
extern template class future_core<bool>;

} // namespace impl

// The future of an `async::promise<T>`; reaches Python as `Future` through a
// `typed_future_wrapper`.
template <typename T>
class future_wrapper final : public future_base {
public:
    using converter_type = std::function<pybind11::object(T&&)>;

    future_wrapper(async::promise<T> source, converter_type converter, error_converter errors);

    void cancel() override { core_.cancel(); }
    bool is_completed() override { return core_.is_completed(); }
    pybind11::object result() override;
    pybind11::object await() override;

private:
    impl::future_core<T> core_;
};

extern template class future_wrapper<bool>;

// Python class `Future`: forwards to the typed future it holds.
class typed_future_wrapper : public std::enable_shared_from_this<typed_future_wrapper> {
public:
    explicit typed_future_wrapper(std::shared_ptr<future_base> future) : future_(std::move(future)) {}

    bool is_completed() const { return future_->is_completed(); }
    pybind11::object result() const { return future_->result(); }
    void cancel() const { future_->cancel(); }
    // `__await__`: the iterator of the asyncio future; `self` (the Python
    // object of this future) is kept alive until the asyncio future is done.
    static pybind11::object await_iterator(const pybind11::object& self);

private:
    std::shared_ptr<future_base> future_;
};

// Python class `FutureVoid`: the future of an `async::promise<void>`.
class future_void_wrapper final : public cancellable {
public:
    explicit future_void_wrapper(async::promise<void> source);

    void cancel() override { core_.cancel(); }
    bool is_completed() const { return core_.is_completed(); }
    // Raises "Callback already set" unless this is the first consumer.
    void wait();
    pybind11::object await();
    static pybind11::object await_iterator(const pybind11::object& self);

private:
    impl::future_core<void> core_;
};

template <typename T>
std::shared_ptr<typed_future_wrapper> make_future(async::promise<T> source,
                                                  typename future_wrapper<T>::converter_type converter,
                                                  error_converter errors = exception_to_runtime_error)
{
    auto future = std::make_shared<future_wrapper<T>>(std::move(source), std::move(converter), std::move(errors));
    return std::make_shared<typed_future_wrapper>(std::move(future));
}

std::shared_ptr<future_void_wrapper> make_future_void(async::promise<void> source);

} // namespace py_core
