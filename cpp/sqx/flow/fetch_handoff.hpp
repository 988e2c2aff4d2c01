#pragma once

// The continuations that hand a fetched batch to the computation of the
// cache forms: inline where the read of the whole view completes (with
// the fetch time logged), or queued as a task on the pool when nothing had
// to be read. Each drops its input when its result was cancelled first, and
// passes a failed fetch on unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_core/statement.hpp"
#include "sqx/flow/fetch_planning.hpp"

namespace sqx::impl {

// Logs "sqx fetch: {}" at debug level on the query logger with the seconds
// (as a 32-bit float) since `start`, or with the given seconds.
void log_fetch_time(std::chrono::steady_clock::time_point start);
void log_fetch_time(float seconds);

// What the computation of a statement's batches needs besides the batch:
// shared, read by every chunk task.
struct cache_computation {
    async::queue workers;
    std::shared_ptr<const query_core::statement> statement;
    // Kept alive until the computation has started.
    std::shared_ptr<heimdall::dataset_view> view;
    std::uint32_t parameter_sets = 1;
    // The statement's row count; rows past it are not computed.
    std::int64_t row_limit = 0;
    // The run's cancel flag (null outside a run): chunks that start after
    // the cancel compute nothing.
    std::shared_ptr<const std::atomic<bool>> run_cancelled;
};

// Where the fetch completes: logs the time since `start`, then computes the
// batch.
template <typename R>
async::promise<cache_list<R>> compute_after_fetch(async::promise<fetched_batch> fetched, cache_computation computation,
                                                  std::chrono::steady_clock::time_point start);

// Where the fetch completes: submits the computation of the batch as a task on the
// pool at the query road's priority; nothing is logged.
template <typename R>
async::promise<cache_list<R>> queue_compute_after_fetch(async::promise<fetched_batch> fetched,
                                                        cache_computation computation);

extern template async::promise<cache_list<all_t<long>>>
    compute_after_fetch<all_t<long>>(async::promise<fetched_batch>, cache_computation,
                                     std::chrono::steady_clock::time_point);
extern template async::promise<cache_list<order_t<long>>>
    compute_after_fetch<order_t<long>>(async::promise<fetched_batch>, cache_computation,
                                       std::chrono::steady_clock::time_point);
extern template async::promise<cache_list<all_t<long>>>
    queue_compute_after_fetch<all_t<long>>(async::promise<fetched_batch>, cache_computation);
extern template async::promise<cache_list<order_t<long>>>
    queue_compute_after_fetch<order_t<long>>(async::promise<fetched_batch>, cache_computation);

} // namespace sqx::impl
