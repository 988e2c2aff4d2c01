#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "async/promise.hpp"

namespace async::impl {

// A join's inputs are held as a vector (`when_all`) or as a tuple of
// differently typed promises (`combine`); these visit either.
template <typename T, typename F>
void for_each_input(std::vector<promise<T>>& inputs, F&& f)
{
    for (auto& input : inputs) {
        f(input);
    }
}

template <typename... T, typename F>
void for_each_input(std::tuple<promise<T>...>& inputs, F&& f)
{
    std::apply([&f](auto&... input) { (f(input), ...); }, inputs);
}

template <typename T>
std::size_t input_count(const std::vector<promise<T>>& inputs) noexcept
{
    return inputs.size();
}

template <typename... T>
std::size_t input_count(const std::tuple<promise<T>...>&) noexcept
{
    return sizeof...(T);
}

// What every join keeps beside its results. The inputs are shared so that
// progress and priority reach them outside the flag. The counter's low 63
// bits count successful inputs; its top bit marks that a failure was
// recorded.
template <typename Inputs>
struct join_core {
    using inputs_type = Inputs;
    static constexpr std::uint64_t failed_bit = std::uint64_t{1} << 63;

    std::shared_ptr<Inputs> inputs;
    std::atomic<std::uint64_t> counter{0};
    // Set when the inputs must be cancelled as soon as they are moved in.
    bool cancel_on_arrival = false;
};

template <typename V, typename E>
bool join_is_pending(shared_state<V, E>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->is_pending();
}

// Takes the inputs out of the state, so they are touched outside its flag;
// inputs that arrive later are cancelled on arrival.
template <typename V, typename E>
std::shared_ptr<typename E::inputs_type> take_join_inputs(shared_state<V, E>& s)
{
    std::lock_guard guard(s.flag);
    auto inputs = std::move(s.extra.inputs);
    s.extra.inputs.reset();
    s.extra.cancel_on_arrival = true;
    return inputs;
}

template <typename Inputs>
void cancel_unready(const std::shared_ptr<Inputs>& inputs)
{
    if (inputs) {
        for_each_input(*inputs, [](auto& input) {
            if (!input.is_ready()) {
                input.cancel();
            }
        });
    }
}

// Records the first failure and cancels the inputs still running.
template <typename V, typename E>
void fail_join(shared_state<V, E>& s, std::exception_ptr error)
{
    if (!join_is_pending(s)) {
        return;
    }
    const auto old = s.extra.counter.fetch_or(E::failed_bit, std::memory_order_acq_rel);
    if ((old & E::failed_bit) != 0) {
        return; // only the first failure counts
    }
    store_exception(s, std::move(error));
    cancel_unready(take_join_inputs(s));
}

// Counts one successful input of `total`; true for the one that completes
// the join, when no failure was recorded before it.
template <typename V, typename E>
bool count_join_success(shared_state<V, E>& s, std::uint64_t total)
{
    const auto old = s.extra.counter.fetch_add(1, std::memory_order_acq_rel);
    return (old & E::failed_bit) == 0 && old + 1 == total;
}

// Hands the inputs to the state once their continuations are attached, or
// cancels them when the join already ended meanwhile.
template <typename V, typename E>
void publish_join_inputs(shared_state<V, E>& s, std::shared_ptr<typename E::inputs_type> held)
{
    bool cancel_now;
    {
        std::lock_guard guard(s.flag);
        cancel_now = s.extra.cancel_on_arrival;
        if (!cancel_now) {
            s.extra.inputs = held;
        }
    }
    if (cancel_now) {
        cancel_unready(held);
    }
}

// The continuation attached to one input; `Deliver` stores its value. An
// input that ends without a result (cancelled, or its producer gone) fails
// the join with `operation_cancelled` instead of leaving it pending forever.
// It holds the join's state: a joined promise dropped by its caller after it
// attached a continuation (the usual `then` and forget) still completes. Each
// input lets go of the state once its continuation has run or been dropped.
template <typename State, typename Input, typename Deliver>
class join_input {
public:
    join_input(std::shared_ptr<State> joined, Deliver deliver)
        : joined_(std::move(joined))
        , deliver_(std::move(deliver))
    {
    }
    join_input(join_input&& other) noexcept
        : joined_(std::move(other.joined_))
        , deliver_(std::move(other.deliver_))
        , called_(std::exchange(other.called_, true))
    {
    }
    join_input& operator=(join_input&&) = delete;
    ~join_input()
    {
        if (!called_ && joined_) {
            fail_join(*joined_, std::make_exception_ptr(operation_cancelled()));
        }
    }

    void operator()(result<Input>&& r)
    {
        called_ = true;
        auto joined = std::move(joined_);
        if (r.has_exception()) {
            fail_join(*joined, r.exception());
        } else {
            deliver_(*joined, std::move(r));
        }
    }

private:
    std::shared_ptr<State> joined_;
    Deliver deliver_;
    bool called_ = false;
};

// The holder kind of a join: cancelling it cancels every input; progress is
// the mean of the inputs' progress (once they were released, 1 when the join
// completed and 0 otherwise); a priority reaches every input.
template <typename V, typename E>
class join_holder : public handle_base<V, E> {
public:
    using handle_base<V, E>::handle_base;

    bool cancel() const
    {
        auto& s = *this->data();
        const bool present = cancel_state(s, cancel_mode::normal);
        if (auto inputs = take_join_inputs(s)) {
            for_each_input(*inputs, [](auto& input) { input.cancel(); });
        }
        return present;
    }

    float progress() const
    {
        auto& s = *this->data();
        std::shared_ptr<typename E::inputs_type> inputs;
        {
            std::lock_guard guard(s.flag);
            if (!s.extra.inputs || input_count(*s.extra.inputs) == 0) {
                return s.block && s.block->is_pending() ? 0.0f : 1.0f;
            }
            inputs = s.extra.inputs;
        }
        float sum = 0.0f;
        for_each_input(*inputs, [&sum](auto& input) { sum += input.progress(); });
        return sum / static_cast<float>(input_count(*inputs));
    }

    void set_priority(std::int32_t priority) const
    {
        auto& s = *this->data();
        std::shared_ptr<typename E::inputs_type> inputs;
        {
            std::lock_guard guard(s.flag);
            if ((s.block && s.block->is_cancelled()) || !s.extra.inputs) {
                return;
            }
            inputs = s.extra.inputs;
        }
        for_each_input(*inputs, [priority](auto& input) { input.set_priority(priority); });
    }
};

} // namespace async::impl
