#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "bifrost/batch_plan.hpp"
#include "bifrost/released_batches.hpp"
#include "morvenic_core/batch.hpp"

namespace bifrost {

class batch_run;

// Rows [first, second) of one batch.
using row_range = std::pair<std::int64_t, std::int64_t>;

// What changes while a prefetcher iterates.
struct iteration_state {
    // Batch requests in flight, oldest first.
    std::deque<async::promise<morvenic_core::batch>> pending;
    // First row of the next batch to request.
    std::int64_t next_row = 0;
    // First row of the next batch to hand out.
    std::int64_t next_taken_row = 0;
    // Runs of batches requested together on the main queue, oldest first,
    // whose batches a waiting consumer may prepare itself.
    std::deque<std::weak_ptr<batch_run>> open_runs;
};

// The state shared by a prefetcher and its batch requests in flight. The plan
// and the inputs never change after construction and are read freely; the
// iteration state is reached only through `with_iteration`, under the lock.
class async_prefetcher::impl {
public:
    impl(std::shared_ptr<heimdall::dataset_view> view, raw_column_set raw, request_context context, bool drop_last,
         bool skip_failed, batch_plan plan, std::weak_ptr<const void> loop = {})
        : dataset(std::move(view))
        , raw_columns(std::move(raw))
        , context(std::move(context))
        , loop(std::move(loop))
        , plan(plan)
        , drop_last(drop_last)
        , skip_failed_batches(skip_failed)
    {
    }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    const std::shared_ptr<heimdall::dataset_view> dataset;
    const raw_column_set raw_columns;
    const request_context context;
    // Alive while the prefetcher is: the read ahead of its batches is
    // dropped once it is gone.
    const std::weak_ptr<const void> loop;
    const batch_plan plan;
    const bool drop_last;
    const bool skip_failed_batches;
    // Batches the consumer let go, freed by the next batch preparation, or
    // by the consumer at the end of a pass; no more than the queue holds.
    const std::shared_ptr<released_batches> released =
        std::make_shared<released_batches>(static_cast<std::size_t>(std::max<std::int64_t>(plan.queue_depth, 1)));
    // Batches requested together are also claimed by a task on the
    // background pool (see `async_prefetcher::share_preparation_with_pool`).
    std::atomic<bool> pool_helps{false};
    // Batches claimed together are read together (see
    // `async_prefetcher::read_batches_together`).
    std::atomic<bool> reads_together{false};
    // Helpers on the background pool submitted and not stopped yet. A
    // request reads it with the iteration lock held; a stopping helper
    // lowers it between two looks that take that lock (see `run_helper`).
    std::atomic<std::int32_t> pool_helpers{0};
    // The queue was filled by `start` and not reset since. Changed with the
    // iteration lock held, so that it changes together with the queue; read
    // without it by a `start` that has nothing to do (a loop starts once
    // per batch it takes).
    std::atomic<bool> started{false};

    // Calls `f(iteration_state&)` with the lock held; `f` must not wait.
    template <typename F>
    decltype(auto) with_iteration(F&& f)
    {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(iteration_);
    }

    // The promise of the batch of rows [begin, end): its preparation is one
    // task on the main queue (run at once on the main-queue thread), which
    // holds `state` until it has run or been dropped. Never waits.
    static async::promise<morvenic_core::batch> request_batch(const std::shared_ptr<impl>& state, std::int64_t begin,
                                                              std::int64_t end);
    // The promises of the batches of consecutive `ranges`, in their order,
    // as `request_batch` gives them; two or more are prepared by one task on
    // the main queue, or on the background pool when the prefetcher shares
    // its preparation, one after another, and such a run is added to
    // `open_runs` when given. Never waits.
    static std::vector<async::promise<morvenic_core::batch>>
    request_batches(const std::shared_ptr<impl>& state, std::vector<row_range> ranges,
                    std::deque<std::weak_ptr<batch_run>>* open_runs = nullptr);
    // Prepares, on the calling thread, the first batch (or group of batches
    // read together) of the open runs that no thread has begun; false when
    // there is none. Never waits.
    static bool prepare_ahead(const std::shared_ptr<impl>& state);
    // The same for a group that begins at or before row `through` only.
    static bool prepare_ahead(const std::shared_ptr<impl>& state, std::int64_t through);
    // The task body, on the main-queue thread: issues the column requests.
    // What the consumer let go is freed by its caller first, where the
    // batch's small objects were most likely made, before this batch makes
    // new ones.
    static async::promise<morvenic_core::batch> load_batch(const impl& state, std::int64_t begin, std::int64_t end);
    // How many consecutive batches of a run requested now one read
    // prepares: the plan's `batches_per_read` once the preparation is shared
    // with the pool and batches are read together, 1 otherwise and for
    // stored bytes, whose rows are not cut as decoded ones are.
    [[nodiscard]] std::size_t batches_per_shared_read() const noexcept
    {
        if (!pool_helps.load(std::memory_order_relaxed) || !reads_together.load(std::memory_order_relaxed) ||
            !raw_columns.empty()) {
            return 1;
        }
        return static_cast<std::size_t>(std::max<std::int64_t>(plan.batches_per_read, 1));
    }
    // 1000000 for the batch at row 0, falling toward 0 near the end, so that
    // earlier batches are read first.
    [[nodiscard]] std::uint32_t batch_priority(std::int64_t begin) const noexcept;

private:
    std::mutex mutex_;
    iteration_state iteration_;
};

} // namespace bifrost
