#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/impl/join_state.hpp"
#include "async/promise.hpp"

namespace async {

namespace impl {

// Extra part of the state joining a fixed set of differently typed promises.
template <typename... T>
struct variadic_promises_state_t : join_core<std::tuple<promise<T>...>> {
    std::tuple<std::optional<T>...> results;
};

template <typename... T>
using variadic_state = shared_state<std::tuple<T...>, variadic_promises_state_t<T...>>;

// Stores the value of input `I`; the last one fulfils the join.
template <std::size_t I, typename... T>
struct deliver_element {
    void operator()(variadic_state<T...>& s, result<std::tuple_element_t<I, std::tuple<T...>>>&& r) const
    {
        if (!join_is_pending(s)) {
            return;
        }
        std::get<I>(s.extra.results).emplace(std::move(r.value()));
        if (count_join_success(s, sizeof...(T))) {
            store_value(s, std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, s.extra.results));
        }
    }
};

template <typename... T, std::size_t... I>
void attach_variadic_inputs(std::tuple<promise<T>...>& inputs, const std::shared_ptr<variadic_state<T...>>& joined,
                            const continuation_target& where, std::index_sequence<I...>)
{
    (std::get<I>(inputs).then(
         join_input<variadic_state<T...>, std::tuple_element_t<I, std::tuple<T...>>, deliver_element<I, T...>>(
             joined, deliver_element<I, T...>{}),
         where),
     ...);
}

} // namespace impl

// One promise for a fixed set of promises of differing types: the tuple of
// their values, or the first failure, after which the inputs still running
// are cancelled. Cancelling it cancels every input. Each input is taken in
// on `where`; combine takes them in on the main queue.
template <typename... T>
promise<std::tuple<T...>> combine_on(continuation_target where, promise<T>... inputs)
{
    static_assert(sizeof...(T) > 0, "combine needs at least one promise");
    static_assert((!std::is_void_v<T> && ...), "combine joins promises of values; use when_all for void");
    using J = std::tuple<T...>;
    auto state = ::async::impl::allocate_state<impl::variadic_state<T...>>();
    promise<J> joined(
        std::make_unique<impl::concrete_holder_<J, impl::join_holder<J, impl::variadic_promises_state_t<T...>>>>(
            state));
    auto held = ::async::impl::allocate_state<std::tuple<promise<T>...>>(std::move(inputs)...);
    impl::attach_variadic_inputs(*held, state, where, std::index_sequence_for<T...>{});
    impl::publish_join_inputs(*state, std::move(held));
    return joined;
}

template <typename... T>
promise<std::tuple<T...>> combine(promise<T>... inputs)
{
    return combine_on(continuation_target::main(), std::move(inputs)...);
}

} // namespace async
