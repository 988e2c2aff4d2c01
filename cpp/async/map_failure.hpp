#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "async/exception.hpp"
#include "async/hold_until_settled.hpp"
#include "async/promise.hpp"

namespace async {

// The outcome of `work`, its failure replaced by `replace(error)` (a callable
// taking and returning a `std::exception_ptr`; it runs on the thread that
// settles `work` and must not throw); a value passes unchanged. Cancelling
// the returned promise cancels `work` as well, and a cancelled `work` fails
// the returned promise with `operation_cancelled` rather than leaving it
// pending, as `hold_until_settled` does.
template <typename T, typename Replace>
promise<T> map_failure(promise<T> work, Replace replace);

namespace impl {

// The continuation on the work: hands its outcome to the relay, a failure
// replaced.
template <typename T, typename Replace>
class failure_relay {
public:
    failure_relay(handle_base<T> relay, Replace replace)
        : relay_(std::move(relay))
        , replace_(std::move(replace))
        , armed_(true)
    {
    }
    failure_relay(failure_relay&& other) noexcept
        : relay_(std::move(other.relay_))
        , replace_(std::move(other.replace_))
        , armed_(std::exchange(other.armed_, false))
    {
    }
    failure_relay& operator=(failure_relay&&) = delete;
    // Destroyed uncalled, the work ended without a result: cancelled by the
    // relay's consumer (the relay is cancelled already and ignores this), or
    // by its own producer.
    ~failure_relay()
    {
        if (armed_) {
            relay_.set_exception(std::make_exception_ptr(operation_cancelled()));
        }
    }
    void operator()(result<T>&& outcome)
    {
        armed_ = false;
        if (outcome.is_cancelled()) {
            relay_.set_exception(std::make_exception_ptr(operation_cancelled()));
            return;
        }
        if (outcome.has_exception()) {
            // A replacement that throws (one that cannot allocate its text,
            // say) still settles the relay, with what it threw.
            std::exception_ptr replaced;
            try {
                replaced = replace_(outcome.exception());
            } catch (...) {
                replaced = std::current_exception();
            }
            relay_.set_exception(std::move(replaced));
            return;
        }
        forward_to(relay_, std::move(outcome));
    }

private:
    handle_base<T> relay_;
    Replace replace_;
    bool armed_;
};

} // namespace impl

template <typename T, typename Replace>
promise<T> map_failure(promise<T> work, Replace replace)
{
    auto data = ::async::impl::allocate_state<impl::shared_state<T>>();
    handle_base<T> relay(data);
    auto held = ::async::impl::allocate_state<promise<T>>(std::move(work));
    promise<T> consumer(
        std::make_unique<impl::concrete_holder_<T, impl::cancel_reaching<T>>>(handle_base<T>(std::move(data)), held));
    held->then(impl::failure_relay<T, Replace>(std::move(relay), std::move(replace)),
               continuation_target::any_thread());
    return consumer;
}

} // namespace async
