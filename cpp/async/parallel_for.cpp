/*
 * Splits a loop's parts between queue workers and the caller.
 */
#include "async/parallel_for.hpp"

namespace async::impl {

loop_plan plan_loop(const queue& q)
{
    if (!q) {
        return {0, true};
    }
    const std::int32_t n = q.thread_count();
    if (q.is_current_thread()) {
        // The caller fills one worker: 4 threads, 3 queued.
        return {n - 1, true};
    }
    return {n, false};
}

} // namespace async::impl
