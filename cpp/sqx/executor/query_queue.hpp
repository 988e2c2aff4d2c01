#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "async/bg_queue.hpp"
#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx {

// The optional process-wide queue that bounds how many query runs start at
// once. It bounds only the start of a run (resolving the sources, planning,
// starting the computation): the computation itself continues on the
// background queues, so no worker of this queue waits for a whole run, and
// a run can never wait on its own queue.

// Creates the queue with `count` workers, or resizes the one that exists.
// A count below 1 would leave every later run unstarted: it is refused with
// sqx::exception "The number of parallel queries must be at least 1." and
// the queue stays as it was.
void set_max_num_parallel_queries(std::int32_t count);

// The queue's worker count; 0 while it was never created.
std::int32_t max_num_parallel_queries();

// A handle to the queue, or none while it was never created.
std::optional<async::bg_queue> query_queue();

using query_start = std::function<async::promise<std::shared_ptr<heimdall::dataset_view>>()>;

// Starts one query run. Without the queue `start` runs on the calling thread
// and what it throws leaves this call. With the queue it runs as one task of
// the highest priority; what it throws then fails the returned promise, and
// cancelling the promise before the task starts keeps it from running. The
// promise follows the one `start` returns. A forked child makes a fresh
// queue of the same size on its first use.
async::promise<std::shared_ptr<heimdall::dataset_view>> start_query(query_start start);
// The same for a run whose stages check `run_cancelled`: a cancel of the
// returned promise sets it at once, even while `start` still runs on the
// queue's worker.
async::promise<std::shared_ptr<heimdall::dataset_view>> start_query(query_start start,
                                                                    std::shared_ptr<std::atomic<bool>> run_cancelled);

} // namespace sqx
