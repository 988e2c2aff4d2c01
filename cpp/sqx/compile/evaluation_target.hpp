#pragma once

// Where the stages of a query's evaluation run. A run reads its snapshot,
// which nothing changes, and every stage owns what it works on, so the
// stages need no common thread: each runs where its input settles, on the
// caller when that is at once, else on the worker that completed it. Queries
// from several threads so evaluate side by side instead of one at a time on
// the main queue. What touches shared dataset state (opening a source,
// taking its snapshot, an index's lookups) stays on the main queue.

#include "async/continuation_target.hpp"

namespace sqx::impl {

inline async::continuation_target evaluation_target() noexcept
{
    return async::targets::here();
}

} // namespace sqx::impl
