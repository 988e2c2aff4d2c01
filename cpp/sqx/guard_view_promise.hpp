#pragma once

#include <memory>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx::impl {

using view_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// The same view or error as `view`, with `guard` kept alive until the view
// has arrived or failed, and destroyed before the result is handed on: a
// query's logging span so ends when its view is ready, not when the entry
// point returns. Without a guard, `view` itself.
template <typename Guard>
view_promise guard_view_promise(view_promise view, std::unique_ptr<Guard> guard)
{
    if (!guard) {
        return view;
    }
    auto [handle, result] = async::make_promise_handle<std::shared_ptr<heimdall::dataset_view>>();
    view.then(
        [handle, held = std::shared_ptr<Guard>(std::move(guard))](
            async::result<std::shared_ptr<heimdall::dataset_view>>&& outcome) mutable {
            held.reset();
            if (outcome.is_ready()) {
                async::forward_to(handle, std::move(outcome));
            } else {
                handle.cancel();
            }
        },
        async::continuation_target::any_thread());
    return std::move(result);
}

} // namespace sqx::impl
