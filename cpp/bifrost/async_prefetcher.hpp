#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "async/promise.hpp"
#include "morvenic_core/batch.hpp"

namespace heimdall {
class dataset_view;
}

namespace nd {
class array_allocator;
}

namespace bifrost {

class released_batches;
struct iteration_state;

// A queue of depth d refills once d / this many batches were taken (at
// least one at a time). Half the queue at a time: each refill wakes the
// main-queue thread and, most often, a thread of the background pool, and
// that wake-up costs the loop's thread more than converting a small batch;
// refilling an eighth at a time spent about a tenth of a loop over four
// small columns in those wake-ups, while half a deep queue still in
// flight keeps the preparing threads as busy. Batches read several at a
// time refill whole reads of them (see `refill`).
inline constexpr std::size_t refill_group_divisor = 2;

// Names of the columns a prefetcher fetches as stored bytes.
using raw_column_set = std::set<std::string, std::less<>>;

// Handed unchanged to every decoded column request; its meaning belongs to
// the columns (an empty pointer lets them allocate as they like).
using request_context = std::shared_ptr<nd::array_allocator>;

// Reads a dataset view as consecutive batches of rows, keeping about a fixed
// number of batch requests in flight ahead of the consumer. The plan (batch size,
// count and queue depth) is fixed at construction from the columns'
// estimated sizes and the memory available; nothing is read before `start`.
//
// Every batch is prepared by a task on the main-queue thread, which issues
// that batch's column requests, unless a waiting consumer prepares it first
// (`prepare_ahead`); once `share_preparation_with_pool` was called, batches
// requested together are prepared by tasks on the background pool instead
// (and on the main-queue thread while the pool has none to spare). `next_async`
// may be called from any thread; `next` blocks and must not be called on
// the main-queue thread. The iteration state is guarded by one mutex inside
// the shared state, which every batch request in flight also holds, so a
// request may outlive the prefetcher.
class async_prefetcher {
public:
    class impl;

    // A batch size below one row counts as one row; `batch_size` is read only
    // when `batch_size_given`, otherwise the size follows the memory budget.
    async_prefetcher(std::shared_ptr<heimdall::dataset_view> dataset, bool drop_last, std::int64_t batch_size,
                     bool batch_size_given, raw_column_set raw_columns, bool skip_failed_batches,
                     request_context context);
    // The same with the available memory given instead of measured, so that
    // a test can pin the plan.
    async_prefetcher(std::shared_ptr<heimdall::dataset_view> dataset, bool drop_last, std::int64_t batch_size,
                     bool batch_size_given, raw_column_set raw_columns, bool skip_failed_batches,
                     request_context context, std::uint64_t available_memory);
    // Cancels the batches still waiting in the queue.
    ~async_prefetcher();
    async_prefetcher(const async_prefetcher&) = delete;
    async_prefetcher& operator=(const async_prefetcher&) = delete;

    // The number of batches the prefetcher delivers.
    [[nodiscard]] std::int64_t size() const noexcept;

    // Fills the queue of requests; does nothing once started, until `reset`.
    void start();
    // The next batch in row order; refills the queue (see `refill`). Once no
    // batch is left, a promise failed with `stop_iteration` "stop", and the
    // batches let go that wait for a preparation are freed on the calling
    // thread. Never blocks.
    async::promise<morvenic_core::batch> next_async();
    // The same, and `first_row` set to the first row of the batch handed
    // out (left as it is at the end of the rows).
    async::promise<morvenic_core::batch> next_async(std::int64_t& first_row);
    // Waits for the next batch. A failed batch is logged under
    // "morvenic.async" and skipped when failed batches are skipped; otherwise
    // it ends the iteration with `stop_iteration`. Errors that are not the
    // system's own propagate. Throws `async::wait_on_same_thread` on the
    // main-queue thread, which has to prepare the batch.
    morvenic_core::batch next();
    // Cancels every pending batch and frees the batches let go; the next
    // `start` begins again at row 0.
    void reset();
    // For a consumer that would otherwise wait for its batch: prepares on
    // the calling thread the first requested batch that the main-queue
    // thread has not begun, as that thread would have, and returns true;
    // false when there is none. Never waits; any thread may call it.
    bool prepare_ahead();
    // As `prepare_ahead`, but only a batch (or group of batches read
    // together) that begins at or before row `through`: a consumer waiting
    // for the batch at `through` prepares it when no thread has begun it,
    // and otherwise leaves the batches after it to the threads preparing
    // them, rather than copying rows that thread would copy, while its own
    // are nearly ready.
    bool prepare_ahead(std::int64_t through);
    // From now on, batches requested together are claimed, one at a time
    // in row order, by tasks on the background pool (when it has threads),
    // so that a loop faster than one thread's reading is not held to that
    // thread's pace. A task keeps the batches and the state alive only until
    // it has prepared the batches it was asked for. Any thread may call it.
    void share_preparation_with_pool() noexcept;
    // From now on, the batches claimed by the pool's tasks and a waiting
    // consumer are read several consecutive ones at a time when their rows
    // are small and of fixed width (see `batch_plan::batches_per_read`): one
    // read of the columns for all of them, each batch holding views of its
    // own rows of it, so that a batch's arrays keep that read's memory while
    // they live. A read that fails is made again batch by batch. Only once
    // the preparation is shared with the pool; any thread may call it.
    void read_batches_together() noexcept;

    // Where a consumer leaves the batches it is done with, for the threads
    // preparing the next ones to free (see `released_batches`). Lives as
    // long as the shared state; a batch let go after it is freed where it
    // is let go.
    [[nodiscard]] std::weak_ptr<released_batches> released() const noexcept;

    // The shared state, for tests that watch what requests keep alive.
    [[nodiscard]] const std::shared_ptr<impl>& state() const noexcept { return impl_; }

private:
    // After a batch was taken: requests the next ranges, keeping the queue
    // near its depth. With the lock held.
    void refill(iteration_state& held) const;
    // Requests up to `count` next ranges together (see
    // `impl::request_batches`) and queues their promises. With the lock held.
    void request_run(iteration_state& held, std::size_t count) const;

    // Held by the prefetcher alone: the read ahead its batches ask for is
    // tied to it (see `storage::read_ahead_owner`), and what of it still
    // waits once the prefetcher is gone is dropped unread.
    std::shared_ptr<const void> alive_ = std::make_shared<const int>(0);
    std::shared_ptr<impl> impl_;
};

// Requests rows [begin, end) of every column of `view` at `priority`, the
// columns named in `raw_columns` as stored bytes and the others decoded with
// `context`, and joins them into one batch whose first row is `begin`. The
// columns keep the view's order; the first failing column fails the batch
// and cancels the others; cancelling the promise cancels the column requests.
// Runs on the calling thread and never waits.
async::promise<morvenic_core::batch> request_view_batch(const heimdall::dataset_view& view, std::int64_t begin,
                                                        std::int64_t end, std::uint32_t priority,
                                                        const raw_column_set& raw_columns,
                                                        const request_context& context);

} // namespace bifrost
