#include "bifrost/async_prefetcher.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/exception.hpp"
#include "async/queue.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "base/system_resources.hpp"
#include "bifrost/async_prefetcher_state.hpp"
#include "bifrost/exceptions.hpp"
#include "heimdall/dataset_view.hpp"

namespace bifrost {

namespace {

// Cancels batch requests taken out of the queue. Runs without the lock: a
// cancellation reaches the main queue and the column implementations, and
// none of that may wait behind the prefetcher.
void cancel_all(std::deque<async::promise<morvenic_core::batch>> requests)
{
    for (auto& request : requests) {
        request.cancel();
    }
}

} // namespace

async_prefetcher::async_prefetcher(std::shared_ptr<heimdall::dataset_view> dataset, bool drop_last,
                                   std::int64_t batch_size, bool batch_size_given, raw_column_set raw_columns,
                                   bool skip_failed_batches, request_context context)
    : async_prefetcher(std::move(dataset), drop_last, batch_size, batch_size_given, std::move(raw_columns),
                       skip_failed_batches, std::move(context), base::recent_available_memory())
{
}

async_prefetcher::async_prefetcher(std::shared_ptr<heimdall::dataset_view> dataset, bool drop_last,
                                   std::int64_t batch_size, bool batch_size_given, raw_column_set raw_columns,
                                   bool skip_failed_batches, request_context context, std::uint64_t available_memory)
{
    const auto plan = plan_batches(*dataset, drop_last, batch_size, batch_size_given, available_memory);
    impl_ = std::make_shared<impl>(std::move(dataset), std::move(raw_columns), std::move(context), drop_last,
                                   skip_failed_batches, plan, alive_);
}

async_prefetcher::~async_prefetcher()
{
    reset();
}

std::int64_t async_prefetcher::size() const noexcept
{
    return impl_->plan.batch_count;
}

void async_prefetcher::refill(iteration_state& held) const
{
    // A deep queue refills in groups: the requests of a group reach the
    // main-queue thread together, so that a loop faster than one batch
    // preparation does not wake that thread once per batch. A shallow queue
    // refills at once, one request per batch taken.
    const auto depth = static_cast<std::size_t>(impl_->plan.queue_depth);
    const auto reads = impl_->batches_per_shared_read();
    auto group = std::max<std::size_t>(1, depth / refill_group_divisor);
    // Batches read together are requested whole reads at a time: a run cut
    // within a read leaves a short read at its end, which costs as much to
    // request as a whole one (a run of 20 batches read 8 at a time made
    // three reads where 16 make two).
    if (group > reads) {
        group -= group % reads;
    }
    if (held.pending.size() + group > depth) {
        return;
    }
    auto count = depth - held.pending.size();
    if (count > reads) {
        count -= count % reads;
    }
    request_run(held, count);
}

void async_prefetcher::request_run(iteration_state& held, std::size_t count) const
{
    const auto& plan = impl_->plan;
    std::vector<row_range> ranges;
    ranges.reserve(count);
    while (ranges.size() < count) {
        const auto end = std::min(plan.rows_end, held.next_row + plan.batch_size);
        if (held.next_row >= end) {
            break;
        }
        ranges.emplace_back(held.next_row, end);
        held.next_row = end;
    }
    for (auto& request : impl::request_batches(impl_, std::move(ranges), &held.open_runs)) {
        held.pending.push_back(std::move(request));
    }
}

void async_prefetcher::start()
{
    if (impl_->plan.batch_count == 0 || impl_->started.load(std::memory_order_acquire)) {
        return;
    }
    impl_->with_iteration([this](iteration_state& held) {
        if (impl_->started.load(std::memory_order_relaxed)) {
            return;
        }
        held.next_row = 0;
        held.next_taken_row = 0;
        // Whole reads, as a refill asks for them: a first fill cut within a
        // read ends in a short read, which costs as much as a whole one.
        auto count = static_cast<std::size_t>(std::max<std::int64_t>(impl_->plan.queue_depth, 0));
        const auto reads = impl_->batches_per_shared_read();
        if (count > reads) {
            count -= count % reads;
        }
        request_run(held, count);
        impl_->started.store(true, std::memory_order_release);
    });
}

async::promise<morvenic_core::batch> async_prefetcher::next_async()
{
    std::int64_t first_row = 0;
    return next_async(first_row);
}

async::promise<morvenic_core::batch> async_prefetcher::next_async(std::int64_t& first_row)
{
    auto taken = impl_->with_iteration(
        [this, &first_row](iteration_state& held) -> std::optional<async::promise<morvenic_core::batch>> {
            if (held.pending.empty()) {
                return std::nullopt;
            }
            auto front = std::move(held.pending.front());
            held.pending.pop_front();
            first_row = held.next_taken_row;
            held.next_taken_row += impl_->plan.batch_size;
            refill(held);
            return front;
        });
    if (!taken) {
        // No batch is prepared any more: what the consumer let go is freed
        // here rather than held until the next pass.
        impl_->released->free_kept();
        return async::make_error_promise<morvenic_core::batch>(std::make_exception_ptr(stop_iteration()));
    }
    return std::move(*taken);
}

morvenic_core::batch async_prefetcher::next()
{
    if (const auto main = async::current_main_queue(); main && main.is_current_thread()) {
        throw async::wait_on_same_thread();
    }
    for (;;) {
        auto future = async::to_std_future(next_async());
        try {
            return future.get();
        } catch (const stop_iteration&) {
            throw;
        } catch (const base::exception& e) {
            if (impl_->skip_failed_batches) {
                base::logger_registry::log(base::log_level::warning, base::logger_names::async, "{}",
                                           std::string(e.what()));
                continue;
            }
            base::logger_registry::log(base::log_level::error, base::logger_names::async, "exception happened: {}",
                                       std::string(e.what()));
            throw stop_iteration();
        }
    }
}

std::weak_ptr<released_batches> async_prefetcher::released() const noexcept
{
    return impl_->released;
}

bool async_prefetcher::prepare_ahead()
{
    return impl::prepare_ahead(impl_);
}

bool async_prefetcher::prepare_ahead(std::int64_t through)
{
    return impl::prepare_ahead(impl_, through);
}

void async_prefetcher::share_preparation_with_pool() noexcept
{
    impl_->pool_helps.store(true, std::memory_order_relaxed);
}

void async_prefetcher::read_batches_together() noexcept
{
    impl_->reads_together.store(true, std::memory_order_relaxed);
}

void async_prefetcher::reset()
{
    auto requests = impl_->with_iteration([this](iteration_state& held) {
        impl_->started.store(false, std::memory_order_release);
        held.open_runs.clear();
        return std::exchange(held.pending, {});
    });
    cancel_all(std::move(requests));
    impl_->released->free_kept();
}

} // namespace bifrost
