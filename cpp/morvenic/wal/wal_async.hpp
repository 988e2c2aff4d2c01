#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "async/promise.hpp"
#include "async/result.hpp"

namespace morvenic::impl {

// Hands the settled result (value, error or cancellation) of `p` to
// `step`, which returns the promise that settles the chain. An exception of
// `step` fails the chain; a cancelled inner promise cancels it. `step` runs
// on any worker.
template <typename T, typename F>
auto after_settled(async::promise<T>&& p, F step) -> std::invoke_result_t<F&, async::result<T>&&>
{
    using next_promise = std::invoke_result_t<F&, async::result<T>&&>;
    using R = decltype(std::declval<next_promise&>().get());
    auto [handle, out] = async::make_promise_handle<R>();
    p.then(
        [handle = handle, step = std::move(step)](async::result<T>&& settled) mutable {
            next_promise next;
            try {
                next = step(std::move(settled));
            } catch (...) {
                handle.set_exception(std::current_exception());
                return;
            }
            next.then(
                [handle](async::result<R>&& inner) {
                    if (inner.has_exception()) {
                        handle.set_exception(inner.exception());
                    } else if (!inner.has_value()) {
                        handle.cancel(false);
                    } else if constexpr (std::is_void_v<R>) {
                        handle.set_value();
                    } else {
                        handle.set_value(std::move(inner.value()));
                    }
                },
                async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
    return std::move(out);
}

} // namespace morvenic::impl
