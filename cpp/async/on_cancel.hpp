#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"

namespace async {

// The same promise as `work`, whose cancel also calls `action` (once, on the
// cancelling thread, after `work` was cancelled): for work whose producer a
// plain cancel does not reach, such as a waiter of a shared promise whose
// source should stop too. `action` is destroyed with the promise.
template <typename T, typename F>
promise<T> on_cancel(promise<T> work, F action);

namespace impl {

template <typename T, typename F>
class cancel_action {
public:
    cancel_action(promise<T> work, F action) : work_(std::move(work)), action_(std::move(action)) {}

    bool cancel()
    {
        const bool had_result = work_.cancel();
        if (!acted_.exchange(true, std::memory_order_acq_rel)) {
            action_();
        }
        return had_result;
    }
    float progress() { return work_.progress(); }
    void set_priority(std::int32_t priority) { work_.set_priority(priority); }
    bool is_cancelled() { return work_.is_cancelled(); }
    bool has_exception() { return work_.has_exception(); }
    bool is_ready() { return work_.is_ready(); }
    T get() { return work_.get(); }
    void then(continuation_record<T> record) { work_.holder()->then(std::move(record)); }
    void set_cleanup(cleanup_function cleanup) { work_.set_cleanup(std::move(cleanup)); }
    bool has_cleanup() { return work_.has_cleanup(); }

private:
    promise<T> work_;
    F action_;
    std::atomic<bool> acted_{false};
};

} // namespace impl

template <typename T, typename F>
promise<T> on_cancel(promise<T> work, F action)
{
    if (work.empty()) {
        return work;
    }
    using kind = impl::cancel_action<T, std::decay_t<F>>;
    return promise<T>(std::make_unique<impl::concrete_holder_<T, kind>>(std::move(work), std::move(action)));
}

} // namespace async
