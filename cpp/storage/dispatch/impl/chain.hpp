#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"

namespace storage::impl {

template <typename T, typename F>
struct step_result {
    using type = std::invoke_result_t<F&, async::impl::stored_t<T>&&>;
};

template <typename F>
struct step_result<void, F> {
    using type = std::invoke_result_t<F&>;
};

// The promise of `step` applied to the value of `source`. `step` returns a
// plain value or another promise, which is then followed; an error of
// `source` or an exception of `step` fails the result. The step runs on the
// thread that completes `source` (at once when it is already complete), so
// it must not block.
template <typename R, typename T, typename F>
async::promise<R> chain(async::promise<T> source, F step)
{
    auto [producer, consumer] = async::make_promise_handle<R>();
    // Some promise kinds (joins) need their handle alive until they finish:
    // the continuation keeps it, and lets go once it has run.
    auto keep = std::make_shared<async::promise<T>>(std::move(source));
    keep->then(
        [keep, producer = producer, step = std::move(step)](async::result<T>&& outcome) mutable {
            if (async::forward_exception_to(producer, outcome)) {
                return;
            }
            try {
                using result_type = typename step_result<T, F>::type;
                auto call = [&]() -> result_type {
                    if constexpr (std::is_void_v<T>) {
                        return step();
                    } else {
                        return step(std::move(outcome.value()));
                    }
                };
                if constexpr (std::is_same_v<result_type, async::promise<R>>) {
                    auto next = std::make_shared<async::promise<R>>(call());
                    next->then(
                        [next, producer](async::result<R>&& inner) { async::forward_to(producer, std::move(inner)); },
                        async::continuation_target::any_thread());
                } else if constexpr (std::is_void_v<R>) {
                    call();
                    producer.set_value();
                } else {
                    producer.set_value(call());
                }
            } catch (...) {
                producer.set_exception(std::current_exception());
            }
        },
        async::continuation_target::any_thread());
    return std::move(consumer);
}

} // namespace storage::impl
