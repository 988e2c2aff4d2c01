#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/promise.hpp"

namespace async {

namespace impl {

template <typename T>
using joined_t = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Extra part of a joined state. The counter's low 63 bits count successful
// inputs; its top bit marks that a failure was recorded.
template <typename T>
struct multiple_promises_state_t {
    static constexpr std::uint64_t failed_bit = std::uint64_t{1} << 63;

    // Shared so that progress and priority reach the inputs outside the flag.
    std::shared_ptr<std::vector<promise<T>>> inputs;
    std::conditional_t<std::is_void_v<T>, std::monostate, std::vector<std::optional<T>>> results;
    std::atomic<std::uint64_t> counter{0};
    std::size_t count = 0;
    // Set when the inputs must be cancelled as soon as they are moved in.
    bool cancel_on_arrival = false;
};

template <typename T>
using joined_state = shared_state<joined_t<T>, multiple_promises_state_t<T>>;

// Cancels the inputs that are not ready and releases them all, outside the
// joined state's flag.
template <typename T>
void cancel_inputs(const std::shared_ptr<std::vector<promise<T>>>& inputs)
{
    if (!inputs) {
        return;
    }
    for (auto& input : *inputs) {
        if (!input.is_ready()) {
            input.cancel();
        }
    }
}

template <typename T>
bool joined_is_pending(joined_state<T>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->is_pending();
}

template <typename T>
void fail_join(joined_state<T>& s, std::exception_ptr error)
{
    if (!joined_is_pending(s)) {
        return;
    }
    const auto old = s.extra.counter.fetch_or(multiple_promises_state_t<T>::failed_bit, std::memory_order_acq_rel);
    if ((old & multiple_promises_state_t<T>::failed_bit) != 0) {
        return; // only the first failure counts
    }
    store_exception(s, std::move(error));
    std::shared_ptr<std::vector<promise<T>>> inputs;
    {
        std::lock_guard guard(s.flag);
        inputs = std::move(s.extra.inputs);
        s.extra.inputs.reset();
        s.extra.cancel_on_arrival = true;
    }
    cancel_inputs(inputs);
}

template <typename T>
void succeed_join(joined_state<T>& s, std::size_t index, result<T>&& r)
{
    if (!joined_is_pending(s)) {
        return;
    }
    if constexpr (!std::is_void_v<T>) {
        s.extra.results[index].emplace(std::move(r.value()));
    }
    const auto old = s.extra.counter.fetch_add(1, std::memory_order_acq_rel);
    if ((old & multiple_promises_state_t<T>::failed_bit) != 0 || (old + 1) != s.extra.count) {
        return;
    }
    if constexpr (std::is_void_v<T>) {
        store_value(s, void_value{});
    } else {
        std::vector<T> values;
        values.reserve(s.extra.count);
        for (auto& v : s.extra.results) {
            values.push_back(std::move(*v));
        }
        store_value(s, std::move(values));
    }
}

// The continuation attached to input `index`. An input that ends without a
// result (cancelled, or its producer gone) fails the join with
// `operation_cancelled` instead of leaving it pending forever. It holds the
// join's state: a joined promise dropped by its caller after it attached a
// continuation (the usual `then` and forget) still completes. Each input lets
// go of the state once its continuation has run or been dropped.
template <typename T>
class join_input {
public:
    join_input(std::shared_ptr<joined_state<T>> joined, std::size_t index) : joined_(std::move(joined)), index_(index)
    {
    }
    join_input(join_input&& other) noexcept
        : joined_(std::move(other.joined_)), index_(other.index_), called_(std::exchange(other.called_, true))
    {
    }
    join_input& operator=(join_input&&) = delete;
    ~join_input()
    {
        if (!called_ && joined_) {
            fail_join(*joined_, std::make_exception_ptr(operation_cancelled()));
        }
    }

    void operator()(result<T>&& r)
    {
        called_ = true;
        auto joined = std::move(joined_);
        if (r.has_exception()) {
            fail_join(*joined, r.exception());
        } else {
            succeed_join(*joined, index_, std::move(r));
        }
    }

private:
    std::shared_ptr<joined_state<T>> joined_;
    std::size_t index_;
    bool called_ = false;
};

// The holder kind of a joined promise.
template <typename T>
class multiple_promises : public handle_base<joined_t<T>, multiple_promises_state_t<T>> {
public:
    using handle_base<joined_t<T>, multiple_promises_state_t<T>>::handle_base;

    bool cancel() const
    {
        auto& s = *this->data();
        const bool present = cancel_state(s, cancel_mode::normal);
        std::shared_ptr<std::vector<promise<T>>> inputs;
        {
            std::lock_guard guard(s.flag);
            inputs = std::move(s.extra.inputs);
            s.extra.inputs.reset();
            s.extra.cancel_on_arrival = true;
        }
        if (inputs) {
            for (auto& input : *inputs) {
                input.cancel();
            }
        }
        return present;
    }

    // The mean of the inputs' progress; once the inputs were released, 1 when
    // the join completed and 0 otherwise.
    float progress() const
    {
        auto& s = *this->data();
        std::shared_ptr<std::vector<promise<T>>> inputs;
        {
            std::lock_guard guard(s.flag);
            if (!s.extra.inputs || s.extra.inputs->empty()) {
                return s.block && s.block->is_pending() ? 0.0f : 1.0f;
            }
            inputs = s.extra.inputs;
        }
        float sum = 0.0f;
        for (auto& input : *inputs) {
            sum += input.progress();
        }
        return sum / static_cast<float>(inputs->size());
    }

    void set_priority(std::int32_t priority) const
    {
        auto& s = *this->data();
        std::shared_ptr<std::vector<promise<T>>> inputs;
        {
            std::lock_guard guard(s.flag);
            if ((s.block && s.block->is_cancelled()) || !s.extra.inputs) {
                return;
            }
            inputs = s.extra.inputs;
        }
        for (auto& input : *inputs) {
            input.set_priority(priority);
        }
    }
};

} // namespace impl

// One promise for all of `inputs`: their results in input order (nothing for
// void inputs), or the first failure, after which the inputs still running
// are cancelled. An empty vector gives an already fulfilled promise.
template <typename T>
promise<impl::joined_t<T>> when_all(std::vector<promise<T>> inputs)
{
    using J = impl::joined_t<T>;
    if (inputs.empty()) {
        if constexpr (std::is_void_v<T>) {
            return make_fulfilled_void();
        } else {
            return make_fulfilled_promise(std::vector<T>{});
        }
    }
    auto state = std::make_shared<impl::joined_state<T>>();
    state->extra.count = inputs.size();
    if constexpr (!std::is_void_v<T>) {
        state->extra.results.resize(inputs.size());
    }
    promise<J> joined(std::make_unique<impl::concrete_holder_<J, impl::multiple_promises<T>>>(state));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].then(impl::join_input<T>(state, i));
    }
    auto held = std::make_shared<std::vector<promise<T>>>(std::move(inputs));
    bool cancel_now;
    {
        std::lock_guard guard(state->flag);
        cancel_now = state->extra.cancel_on_arrival;
        if (!cancel_now) {
            state->extra.inputs = held;
        }
    }
    if (cancel_now) {
        impl::cancel_inputs(held);
    }
    return joined;
}

} // namespace async
