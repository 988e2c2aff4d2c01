#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "async/bg_queue_promise.hpp"
#include "async/continuation_target.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "async/when_all.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "heimdall/dataset_view.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/local/read_ahead_owner.hpp"

namespace bifrost {

using async::targets::here;

async::promise<morvenic_core::batch> request_view_batch(const heimdall::dataset_view& view, std::int64_t begin,
                                                        std::int64_t end, std::uint32_t priority,
                                                        const raw_column_set& raw_columns,
                                                        const request_context& context)
{
    storage::fetch_options options;
    options.priority =
        static_cast<std::int32_t>(std::min<std::uint32_t>(priority, std::numeric_limits<std::int32_t>::max()));
    // Every column's rows from one state of the view, requested together
    // where the view's columns share one store.
    auto requested = view.request_column_rows(begin, end, options, raw_columns, context);
    const auto count = requested.size();
    bool all_delivered = true;
    for (const auto& column : requested) {
        all_delivered = all_delivered && column.values.holds_value();
    }
    if (all_delivered) {
        // Every column was read where it was asked for (rows copied from a
        // local mapping, or already in memory): the batch is made here, with
        // no continuation or join to wait on values that are already there.
        morvenic_core::batch batch;
        batch.columns.reserve(count);
        for (auto& column : requested) {
            batch.columns.push_back({std::move(column.name), column.values.get()});
        }
        batch.offset = begin;
        return async::make_fulfilled_promise(std::move(batch));
    }
    std::vector<async::promise<morvenic_core::batch_column>> columns;
    columns.reserve(count);
    for (auto& column : requested) {
        columns.push_back(std::move(column.values)
                              .then(
                                  [name = std::move(column.name)](nd::array&& data) mutable {
                                      return morvenic_core::batch_column{std::move(name), std::move(data)};
                                  },
                                  here()));
    }
    return async::when_all(std::move(columns))
        .then(
            [begin](std::vector<morvenic_core::batch_column>&& joined) {
                morvenic_core::batch batch;
                batch.columns.assign(std::make_move_iterator(joined.begin()), std::make_move_iterator(joined.end()));
                batch.offset = begin;
                return batch;
            },
            here());
}

std::uint32_t async_prefetcher::impl::batch_priority(std::int64_t begin) const noexcept
{
    if (plan.rows_end <= 0) {
        return 0;
    }
    // In 128 bits, so that views beyond 2^43 rows do not overflow.
    const auto left = static_cast<__int128>(plan.rows_end - begin);
    return static_cast<std::uint32_t>(left * 1000000 / plan.rows_end);
}

async::promise<morvenic_core::batch> async_prefetcher::impl::load_batch(const impl& state, std::int64_t begin,
                                                                        std::int64_t end)
{
    // The bytes the batch's reads announce ahead of the loop belong to the
    // loop: once it ends, those still waiting are not read.
    const storage::read_ahead_owner owner(state.loop.lock());
    return request_view_batch(*state.dataset, begin, end, state.batch_priority(begin), state.raw_columns,
                              state.context);
}

async::promise<morvenic_core::batch> async_prefetcher::impl::request_batch(const std::shared_ptr<impl>& state,
                                                                           std::int64_t begin, std::int64_t end)
{
    auto main = async::current_main_queue();
    if (!main || main.is_current_thread()) {
        // Already on the thread that prepares batches (or there is no main
        // queue): queueing the task would only delay it.
        try {
            state->released->free_kept();
            return load_batch(*state, begin, end);
        } catch (...) {
            return async::make_error_promise<morvenic_core::batch>(std::current_exception());
        }
    }
    auto task = async::run_on_bg_queue(
        main,
        [state, begin, end] {
            state->released->free_kept();
            return load_batch(*state, begin, end);
        },
        async::urgent_priority);
    // The task hands over the promise of its columns; the outer promise
    // follows it, and cancelling the outer promise cancels whichever stage it
    // waits on: the queued task, or the column requests.
    return std::move(task).then([](async::promise<morvenic_core::batch>&& columns) { return std::move(columns); },
                                here());
}

} // namespace bifrost
