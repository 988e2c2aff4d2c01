#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"
#include "async/queue.hpp"

namespace async {

namespace impl {

// Extra part of the state of a promise whose work is a task on a queue.
struct bg_queue_state_t {
    queue::id_type handle;
    std::atomic<float> progress{0.0f};
    std::atomic<std::uint8_t> cancel_requested{0};
    // Set while `cancel` erases the task, so that dropping the task does not
    // count as abandonment.
    std::atomic<std::uint8_t> erasing{0};

    bg_queue_state_t() = default;
    bg_queue_state_t(const bg_queue_state_t&) = delete;
    bg_queue_state_t& operator=(const bg_queue_state_t&) = delete;
    ~bg_queue_state_t() { queue::release_handle(handle); }
};

template <typename T>
using bg_state = shared_state<T, bg_queue_state_t>;

// The holder kind: cancelling first takes the task off its queue.
template <typename T>
class bg_queue_promise : public handle_base<T, bg_queue_state_t> {
public:
    using handle_base<T, bg_queue_state_t>::handle_base;

    bool cancel() const
    {
        auto& x = this->data()->extra;
        bool erased = false;
        if (x.handle.holder.load(std::memory_order_acquire) != nullptr) {
            x.erasing.store(1, std::memory_order_release);
            queue::erase(x.handle);
            x.erasing.store(0, std::memory_order_release);
            erased = x.handle.holder.load(std::memory_order_acquire) == nullptr;
        }
        // Work erased before it ran will never run: its cleanup runs now.
        const bool present = cancel_state(*this->data(), erased ? cancel_mode::with_cleanup : cancel_mode::normal);
        x.cancel_requested.store(1, std::memory_order_release);
        return present;
    }

    float progress() const
    {
        return state_is_ready(*this->data()) ? 1.0f : this->data()->extra.progress.load(std::memory_order_relaxed);
    }

    void set_priority(std::int32_t priority) const { queue::set_priority(this->data()->extra.handle, priority); }
};

// The queued task: runs the function unless the promise was cancelled, and
// cancels the promise when it is dropped without having run.
template <typename T, typename F>
class bg_task {
public:
    bg_task(std::shared_ptr<bg_state<T>> state, F function, base::trace_context_ptr snapshot)
        : state_(std::move(state))
        , function_(std::move(function))
        , snapshot_(std::move(snapshot))
    {
    }
    bg_task(bg_task&&) noexcept = default;
    bg_task& operator=(bg_task&&) = delete;

    ~bg_task()
    {
        // Dropped without having run, or ended by an error of its queue:
        // the promise is cancelled, or fails with the error in flight.
        if (state_ && !state_->extra.erasing.load(std::memory_order_acquire)) {
            settle_abandoned(*state_);
            if (state_is_cancelled(*state_)) {
                state_->extra.cancel_requested.store(1, std::memory_order_release);
            }
        }
    }

    void operator()()
    {
        auto scope = base::activate_trace_context(snapshot_);
        if (state_is_cancelled(*state_)) {
            return;
        }
        std::optional<stored_t<T>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                function_();
                value.emplace();
            } else {
                value.emplace(function_());
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            store_exception(*state_, std::move(error));
        } else {
            store_value(*state_, std::move(*value));
        }
    }

private:
    std::shared_ptr<bg_state<T>> state_;
    F function_;
    base::trace_context_ptr snapshot_;
};

} // namespace impl

// Runs `function` as a task on `q` with `priority` and returns the promise of
// its result. The promise's cancel erases the task if it has not started.
template <typename F>
auto run_on_bg_queue(const queue& q, F&& function, std::int32_t priority = 0)
    -> promise<std::invoke_result_t<std::decay_t<F>&>>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (!q) {
        return make_error_promise<R>(std::make_exception_ptr(exception("There is no queue to run the task on.")));
    }
    auto state = ::async::impl::allocate_state<impl::bg_state<R>>();
    promise<R> p(std::make_unique<impl::concrete_holder_<R, impl::bg_queue_promise<R>>>(state));
    auto* handle = &state->extra.handle;
    q.submit(impl::erase_callable<task_function>(impl::bg_task<R, std::decay_t<F>>(
                 std::move(state), std::forward<F>(function), base::capture_trace_context())),
             priority, handle);
    return p;
}

} // namespace async
