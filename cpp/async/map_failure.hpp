#pragma once

#include <exception>
#include <utility>

#include "async/hold_until_settled.hpp"
#include "async/promise.hpp"

namespace async {

// The outcome of `work`, its failure replaced by `replace(error)` (a callable
// taking and returning a `std::exception_ptr`; it runs on the thread that
// settles `work`, and one that throws settles the returned promise with what
// it threw); a value passes unchanged. Cancelling the returned promise
// cancels `work` as well, and a cancelled `work` fails the returned promise
// with `operation_cancelled`, unreplaced, rather than leaving it pending, as
// `hold_until_settled` does.
template <typename T, typename Replace>
promise<T> map_failure(promise<T> work, Replace replace)
{
    return impl::relay_outcome(std::move(work), impl::nothing_kept{}, std::move(replace));
}

} // namespace async
