#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/impl/join_state.hpp"
#include "async/promise.hpp"

namespace async {

namespace impl {

template <typename T>
using joined_t = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Extra part of the state joining a vector of promises of one type.
template <typename T>
struct multiple_promises_state_t : join_core<std::vector<promise<T>>> {
    std::conditional_t<std::is_void_v<T>, std::monostate, std::vector<std::optional<T>>> results;
    std::size_t count = 0;
};

template <typename T>
using joined_state = shared_state<joined_t<T>, multiple_promises_state_t<T>>;

// Stores the value of input `index`; the last one fulfils the join.
template <typename T>
struct deliver_at {
    std::size_t index;

    void operator()(joined_state<T>& s, result<T>&& r) const
    {
        if (!join_is_pending(s)) {
            return;
        }
        if constexpr (!std::is_void_v<T>) {
            s.extra.results[index].emplace(std::move(r.value()));
        }
        if (!count_join_success(s, s.extra.count)) {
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
};

} // namespace impl

// One promise for all of `inputs`: their results in input order (nothing for
// void inputs), or the first failure, after which the inputs still running
// are cancelled. An empty vector gives an already fulfilled promise. Each
// input is taken in on `where` (the main queue by default); with
// `continuation_target::any_thread()` the join completes on the thread that
// completes its last input, for joins of short steps that need no
// particular thread.
template <typename T>
promise<impl::joined_t<T>> when_all(std::vector<promise<T>> inputs,
                                    continuation_target where = continuation_target::main())
{
    using J = impl::joined_t<T>;
    using state_type = impl::joined_state<T>;
    if (inputs.empty()) {
        if constexpr (std::is_void_v<T>) {
            return make_fulfilled_void();
        } else {
            return make_fulfilled_promise(std::vector<T>{});
        }
    }
    auto state = ::async::impl::allocate_state<state_type>();
    state->extra.count = inputs.size();
    if constexpr (!std::is_void_v<T>) {
        state->extra.results.resize(inputs.size());
    }
    promise<J> joined(
        std::make_unique<impl::concrete_holder_<J, impl::join_holder<J, impl::multiple_promises_state_t<T>>>>(state));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].then(impl::join_input<state_type, T, impl::deliver_at<T>>(state, impl::deliver_at<T>{i}), where);
    }
    impl::publish_join_inputs(*state, ::async::impl::allocate_state<std::vector<promise<T>>>(std::move(inputs)));
    return joined;
}

} // namespace async
