#pragma once

#include <memory>

#include "async/hold_until_settled.hpp"
#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx::impl {

using view_promise = async::promise<std::shared_ptr<heimdall::dataset_view>>;

// The same view or error as `view`, with `guard` kept alive until the view
// has arrived or failed, and destroyed before the result is handed on: a
// query's logging span so ends when its view is ready, not when the entry
// point returns. Cancelling the returned promise cancels the run behind
// `view`. Without a guard, `view` itself.
template <typename Guard>
view_promise guard_view_promise(view_promise view, std::unique_ptr<Guard> guard)
{
    if (!guard) {
        return view;
    }
    return async::hold_until_settled(std::move(view), std::move(guard));
}

} // namespace sqx::impl
