#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"

namespace async {

namespace impl {

// Extra part of the state joining a fixed set of differently typed promises.
// The counter's low 63 bits count successful inputs; its top bit marks that
// a failure was recorded.
template <typename... T>
struct variadic_promises_state_t {
    static constexpr std::uint64_t failed_bit = std::uint64_t{1} << 63;

    // Shared so that progress and priority reach the inputs outside the flag.
    std::shared_ptr<std::tuple<promise<T>...>> inputs;
    std::tuple<std::optional<T>...> results;
    std::atomic<std::uint64_t> counter{0};
    // Set when the inputs must be cancelled as soon as they are moved in.
    bool cancel_on_arrival = false;
};

template <typename... T>
using variadic_state = shared_state<std::tuple<T...>, variadic_promises_state_t<T...>>;

// Takes the inputs out of the state, so they are touched outside its flag.
template <typename... T>
std::shared_ptr<std::tuple<promise<T>...>> take_inputs(variadic_state<T...>& s)
{
    std::lock_guard guard(s.flag);
    auto inputs = std::move(s.extra.inputs);
    s.extra.inputs.reset();
    s.extra.cancel_on_arrival = true;
    return inputs;
}

template <typename... T>
void cancel_unready(const std::shared_ptr<std::tuple<promise<T>...>>& inputs)
{
    if (inputs) {
        std::apply([](auto&... p) { ((p.is_ready() ? void() : void(p.cancel())), ...); }, *inputs);
    }
}

template <typename... T>
bool variadic_is_pending(variadic_state<T...>& s)
{
    std::lock_guard guard(s.flag);
    return s.block && s.block->is_pending();
}

template <typename... T>
void fail_variadic(variadic_state<T...>& s, std::exception_ptr error)
{
    if (!variadic_is_pending(s)) {
        return;
    }
    const auto old = s.extra.counter.fetch_or(variadic_promises_state_t<T...>::failed_bit, std::memory_order_acq_rel);
    if ((old & variadic_promises_state_t<T...>::failed_bit) != 0) {
        return; // only the first failure counts
    }
    store_exception(s, std::move(error));
    cancel_unready(take_inputs(s));
}

template <std::size_t I, typename... T>
void succeed_variadic(variadic_state<T...>& s, result<std::tuple_element_t<I, std::tuple<T...>>>&& r)
{
    if (!variadic_is_pending(s)) {
        return;
    }
    std::get<I>(s.extra.results).emplace(std::move(r.value()));
    const auto old = s.extra.counter.fetch_add(1, std::memory_order_acq_rel);
    if ((old & variadic_promises_state_t<T...>::failed_bit) != 0 || (old + 1) != sizeof...(T)) {
        return;
    }
    store_value(s, std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, s.extra.results));
}

// The continuation attached to input `I`. An input that ends without a
// result fails the join with `operation_cancelled`, as for `when_all`; like
// there it holds the join's state until it has run or been dropped.
template <std::size_t I, typename... T>
class variadic_input {
public:
    using input_type = std::tuple_element_t<I, std::tuple<T...>>;

    explicit variadic_input(std::shared_ptr<variadic_state<T...>> joined) : joined_(std::move(joined)) {}
    variadic_input(variadic_input&& other) noexcept
        : joined_(std::move(other.joined_)), called_(std::exchange(other.called_, true))
    {
    }
    variadic_input& operator=(variadic_input&&) = delete;
    ~variadic_input()
    {
        if (!called_ && joined_) {
            fail_variadic(*joined_, std::make_exception_ptr(operation_cancelled()));
        }
    }

    void operator()(result<input_type>&& r)
    {
        called_ = true;
        auto joined = std::move(joined_);
        if (r.has_exception()) {
            fail_variadic(*joined, r.exception());
        } else {
            succeed_variadic<I, T...>(*joined, std::move(r));
        }
    }

private:
    std::shared_ptr<variadic_state<T...>> joined_;
    bool called_ = false;
};

// The holder kind of a fixed join.
template <typename... T>
class variadic_promises : public handle_base<std::tuple<T...>, variadic_promises_state_t<T...>> {
public:
    using handle_base<std::tuple<T...>, variadic_promises_state_t<T...>>::handle_base;

    bool cancel() const
    {
        auto& s = *this->data();
        const bool present = cancel_state(s, cancel_mode::normal);
        auto inputs = take_inputs(s);
        if (inputs) {
            std::apply([](auto&... p) { (void(p.cancel()), ...); }, *inputs);
        }
        return present;
    }

    // The mean of the inputs' progress; after `cancel` released them, 1 when
    // the join had completed and 0 otherwise.
    float progress() const
    {
        auto& s = *this->data();
        std::shared_ptr<std::tuple<promise<T>...>> inputs;
        {
            std::lock_guard guard(s.flag);
            if (!s.extra.inputs) {
                return s.block && s.block->is_pending() ? 0.0f : 1.0f;
            }
            inputs = s.extra.inputs;
        }
        const float sum = std::apply([](auto&... p) { return (p.progress() + ...); }, *inputs);
        return sum / static_cast<float>(sizeof...(T));
    }

    void set_priority(std::int32_t priority) const
    {
        auto& s = *this->data();
        std::shared_ptr<std::tuple<promise<T>...>> inputs;
        {
            std::lock_guard guard(s.flag);
            if ((s.block && s.block->is_cancelled()) || !s.extra.inputs) {
                return;
            }
            inputs = s.extra.inputs;
        }
        std::apply([priority](auto&... p) { (p.set_priority(priority), ...); }, *inputs);
    }
};

template <typename... T, std::size_t... I>
void attach_variadic_inputs(std::tuple<promise<T>...>& inputs, const std::shared_ptr<variadic_state<T...>>& joined,
                            std::index_sequence<I...>)
{
    (std::get<I>(inputs).then(variadic_input<I, T...>(joined)), ...);
}

} // namespace impl

// One promise for a fixed set of promises of differing types: the tuple of
// their values, or the first failure, after which the inputs still running
// are cancelled. Cancelling it cancels every input.
template <typename... T>
promise<std::tuple<T...>> combine(promise<T>... inputs)
{
    static_assert(sizeof...(T) > 0, "combine needs at least one promise");
    static_assert((!std::is_void_v<T> && ...), "combine joins promises of values; use when_all for void");
    using J = std::tuple<T...>;
    auto state = std::make_shared<impl::variadic_state<T...>>();
    promise<J> joined(std::make_unique<impl::concrete_holder_<J, impl::variadic_promises<T...>>>(state));
    auto held = std::make_shared<std::tuple<promise<T>...>>(std::move(inputs)...);
    impl::attach_variadic_inputs(*held, state,
                                 std::index_sequence_for<T...>{});
    bool cancel_now;
    {
        std::lock_guard guard(state->flag);
        cancel_now = state->extra.cancel_on_arrival;
        if (!cancel_now) {
            state->extra.inputs = held;
        }
    }
    if (cancel_now) {
        impl::cancel_unready<T...>(held);
    }
    return joined;
}

} // namespace async
