/*
 * Runs a statement over a source batch by batch and folds each batch into one running result. Once
 * the referenced samples are there, a prefetcher is started and a sequential loop asks it for one
 * batch per step. A step ends only when its batch is computed and folded in, so the running caches
 * are changed without a lock. Filters leave their outcome in the shared bit vectors of the
 * computation; other statements merge records into one cache per parameter set, cut after each
 * merge. A batch fetched as a whole takes a shorter path without the loop.
 */
#include "sqx/flow/stream_compute.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/continuation_target.hpp"
#include "base/logger_names.hpp"
#include "base/span.hpp"
#include "bifrost/async_prefetcher.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/flow/cache_merges.hpp"
#include "sqx/flow/compute_batch.hpp"
#include "sqx/flow/order_value.hpp"
#include "sqx/flow/strategy_reduction.hpp"

namespace sqx::impl {
namespace {

constexpr const char* streaming_span = "Streaming and computing";

// The state of one sequential loop, shared by its continuations.
struct sequential_loop {
    // For a stream this holds the prefetcher and the samples, so it is set to null as soon as the
    // loop ends.
    std::function<async::promise<void>(std::int64_t)> step;
    // Index of the step to run next; it is raised before that step runs.
    std::int64_t next = 0;
    std::int64_t count = 0;
    // The producing side of the promise that run_sequentially returned.
    async::handle_base<void> done;
};

// Settles the loop's promise, with success when the error is null. The step is dropped first, so
// the loop no longer holds its resources when a waiting continuation runs.
void finish(sequential_loop& loop, std::exception_ptr error)
{
    loop.step = nullptr;
    if (error) {
        loop.done.set_exception(std::move(error));
    } else {
        loop.done.set_value();
    }
}

// Runs steps until one is not ready yet, then leaves a continuation that calls this function
// again. Steps that are ready at once go round the while loop instead of recursing, so a long row
// of them does not deepen the stack.
void advance(const std::shared_ptr<sequential_loop>& loop)
{
    while (true) {
        // Asked before each step: once the consumer has cancelled, no further step starts and the
        // promise is not settled.
        if (loop->done.is_cancelled()) {
            loop->step = nullptr;
            return;
        }
        // A count of zero or less ends here at once, with success.
        if (loop->next >= loop->count) {
            finish(*loop, nullptr);
            return;
        }
        async::promise<void> current;
        try {
            current = loop->step(loop->next++);
            // A ready step may have failed; get() then throws into the handler below, which also
            // receives what the step throws directly.
            if (current.is_ready()) {
                current.get();
                continue;
            }
        } catch (...) {
            finish(*loop, std::current_exception());
            return;
        }
        // The captured pointer keeps the loop alive while the step is pending. The continuation
        // takes the whole result, so that failure and cancellation settle the promise too.
        current.then(
            [loop](async::result<void>&& r) {
                if (r.has_exception()) {
                    finish(*loop, r.exception());
                } else if (r.is_cancelled()) {
                    // A cancelled step becomes an operation_cancelled failure; without this the
                    // consumer would wait for a promise nobody settles.
                    finish(*loop, std::make_exception_ptr(async::operation_cancelled()));
                } else {
                    advance(loop);
                }
            },
            impl::evaluation_target());
        return;
    }
}

// The prefetcher is shared because the step that owns it is copied into a std::function. It is
// already started when the callers ask for its size.
std::shared_ptr<bifrost::async_prefetcher> start_prefetcher(const std::shared_ptr<heimdall::dataset_view>& view,
                                                            std::int64_t batch_size)
{
    auto prefetcher = std::make_shared<bifrost::async_prefetcher>(view, false, batch_size, true,
                                                                  bifrost::raw_column_set{}, false, nullptr);
    prefetcher->start();
    return prefetcher;
}

} // namespace

// Calls step(0) to step(count - 1), each after the one before has completed; the first failure
// ends the run and is passed to the returned promise.
async::promise<void> run_sequentially(std::int64_t count, std::function<async::promise<void>(std::int64_t)> step)
{
    auto [producer, consumer] = async::make_promise_handle<void>();
    auto loop = std::make_shared<sequential_loop>();
    loop->step = std::move(step);
    loop->count = count;
    loop->done = std::move(producer);
    // Steps that are ready at once run inside this call, on the caller's thread, so the promise
    // may be settled before it is returned.
    advance(loop);
    return std::move(consumer);
}

// Moves the bit vectors out of their shared holder once `done` completes. They must not be taken
// earlier, since the predicates still write through the same pointer.
async::promise<bit_vector_list> take_filter_results(async::promise<void> done, std::shared_ptr<bit_vector_list> bits,
                                                    async::continuation_target target)
{
    return std::move(done).then(
        [bits = std::move(bits)] {
            bit_vector_list out = std::move(*bits);
            // Other holders of the pointer then find an empty list, not a moved-from one.
            bits->clear();
            return out;
        },
        std::move(target));
}

// Computes the predicates of a batch that was fetched together with its samples. `start` decides
// two things: when set, the fetch time is logged and the work continues on the evaluation target;
// when absent, it goes to the workers' queue or runs in place.
async::promise<bit_vector_list> compute_after_fetch(async::promise<fetched_batch> fetched,
                                                    filter_computation computation,
                                                    std::optional<std::chrono::steady_clock::time_point> start)
{
    const auto target = start ? impl::evaluation_target() : async::targets::on_queue_or_here(computation.workers);
    // Copied before the computation is moved into the lambda, because the result is read through
    // this pointer afterwards.
    auto bits = computation.bits;
    auto done = std::move(fetched).then(
        [computation = std::move(computation), start](fetched_batch&& value) {
            if (start) {
                log_fetch_time(*start);
            }
            auto& [batch, samples] = value;
            // The lambda returns a promise, and `done` stands for the completion of that work, not
            // just for its start.
            return compute_predicates(computation.workers, *computation.where,
                                      std::make_shared<const morvenic_core::batch>(std::move(batch)),
                                      std::make_shared<const query_core::data_map>(std::move(samples)),
                                      computation.bits, computation.run_cancelled);
        },
        target);
    return take_filter_results(std::move(done), std::move(bits),
                               start ? impl::evaluation_target() : async::targets::here());
}

// The returned promise carries completion only; the outcome lands in computation.bits. The samples
// are shared by all batches, while each batch is moved into its own shared object.
async::promise<void> compute_streamed_batch(async::promise<morvenic_core::batch> batch,
                                            std::shared_ptr<const query_core::data_map> samples,
                                            filter_computation computation)
{
    return std::move(batch).then(
        [samples = std::move(samples), computation = std::move(computation)](morvenic_core::batch&& value) {
            return compute_predicates(computation.workers, *computation.where,
                                      std::make_shared<const morvenic_core::batch>(std::move(value)), samples,
                                      computation.bits, computation.run_cancelled);
        },
        impl::evaluation_target());
}

namespace {

// The records a running cache must keep for the output: the first
// OFFSET + LIMIT in output order when the statement orders by a key and has
// a LIMIT, as the chunks of a batch keep them; every record otherwise.
std::int64_t kept_records(const query_core::statement& statement)
{
    // std::visit would throw on a valueless variant, so that state is tested first and counts as
    // no ordering.
    if (statement.order.valueless_by_exception() ||
        !std::visit([](const auto& functor) { return query_core::is_set(functor); }, statement.order)) {
        // The largest value makes keep_first_records leave the cache as it is.
        return std::numeric_limits<std::int64_t>::max();
    }
    // LIMIT 10 OFFSET 20 keeps 30 records, as the output still has to skip the first 20.
    return rows_through_limit(statement);
}

// Cuts the cache to the records that come first `keep` in output order
// (ascending positions, or DESC's: reversed, NaN keys behind the numbers),
// keeping its ascending positions among them, so that the merges of a
// stream of many small batches cost in proportion to the batch, not to
// every record merged so far. The records dropped are behind `keep` others
// in output order, and a record merged later only adds one more before or
// after them: none of them can come back. A cache with a missing key keeps
// every record, as a chunk with one does.
template <typename R>
void keep_first_records(query_result_cache<R>& cache, std::int64_t keep, bool descending)
{
    const std::size_t size = cache.positions.size();
    // The negative test stands before the cast to unsigned. The renumbering below needs one
    // position per record, so a cache where the two counts differ is left whole.
    if (keep < 0 || static_cast<std::uint64_t>(keep) >= size || size != cache.records.size() ||
        std::any_of(cache.records.begin(), cache.records.end(), [](const R& record) { return record.missing; })) {
        return;
    }
    const auto n = static_cast<std::size_t>(keep);
    // Indexed by record, not by place in the order, so that the records can be moved below without
    // changing their sequence.
    std::vector<bool> kept(size, false);
    if (!descending) {
        for (std::size_t i = 0; i < n; ++i) {
            kept[static_cast<std::size_t>(cache.positions[i])] = true;
        }
    } else {
        std::size_t nans = 0;
        // NaN keys stand at the end of the ascending positions, so counting from the back finds
        // where the numbers stop.
        while (nans < size &&
               is_nan_key(cache.records[static_cast<std::size_t>(cache.positions[size - 1 - nans])].value)) {
            ++nans;
        }
        // The numbers from the largest, then the NaNs from the last.
        std::size_t taken = 0;
        // For ascending keys 1, 5, 9, NaN and n = 2, i starts at 3 and marks 9, then 5; the NaN is
        // not reached.
        for (std::size_t i = size - nans; i > 0 && taken < n; --i, ++taken) {
            kept[static_cast<std::size_t>(cache.positions[i - 1])] = true;
        }
        // `taken` carries on from the numbers. For keys 1, NaN, NaN and n = 2, the 1 is marked
        // first, then the last NaN, and the other NaN is dropped.
        for (std::size_t i = size; i > size - nans && taken < n; --i, ++taken) {
            kept[static_cast<std::size_t>(cache.positions[i - 1])] = true;
        }
    }
    // Maps an old record index to its new one; -1 stands for a dropped record.
    std::vector<std::int64_t> renumbered(size, -1);
    icm::vector<R> records;
    records.reserve(n);
    for (std::size_t r = 0; r < size; ++r) {
        if (kept[r]) {
            renumbered[r] = static_cast<std::int64_t>(records.size());
            records.push_back(std::move(cache.records[r]));
        }
    }
    icm::vector<std::int64_t> positions;
    positions.reserve(n);
    // Walking the old positions in order keeps the new ones ascending without comparing keys. If
    // records 0 and 2 of three are kept, positions 2, 1, 0 become 1, 0.
    for (const auto p : cache.positions) {
        if (kept[static_cast<std::size_t>(p)]) {
            positions.push_back(renumbered[static_cast<std::size_t>(p)]);
        }
    }
    cache.records = std::move(records);
    cache.positions = std::move(positions);
}

// Folds the caches of one batch into the running ones, parameter set by parameter set. It takes no
// lock and relies on the next batch not being started before this promise is ready.
template <typename R>
async::promise<void> accumulate_batch_caches(async::promise<cache_list<R>> batch,
                                             std::shared_ptr<cache_list<R>> running, const async::queue& workers,
                                             std::int64_t keep, bool descending)
{
    return std::move(batch).then(
        [running = std::move(running), keep, descending](cache_list<R>&& caches) {
            // Tested before the first merge, so a mismatch leaves the running caches untouched and
            // no index passes the shorter list.
            if (caches.size() != running->size()) {
                throw std::logic_error("A batch gave " + std::to_string(caches.size()) + " caches for " +
                                       std::to_string(running->size()) + " parameter sets.");
            }
            for (std::size_t k = 0; k < caches.size(); ++k) {
                (*running)[k].merge(caches[k]);
                // The cut follows the merge because new records may push out old ones: with keep =
                // 3, three running records and three new ones make six, of which three stay.
                keep_first_records((*running)[k], keep, descending);
            }
        },
        async::targets::on_queue_or_here(workers));
}

} // namespace

// Works in two stages: the batch is computed into fresh caches, which are then folded into
// `running`. The returned promise completes after the fold, which is what keeps successive batches
// apart.
template <typename R>
async::promise<void> compute_streamed_batch(async::promise<morvenic_core::batch> batch,
                                            std::shared_ptr<const query_core::data_map> samples,
                                            cache_computation computation, std::shared_ptr<cache_list<R>> running)
{
    return std::move(batch).then(
        [samples = std::move(samples), computation = std::move(computation),
         running = std::move(running)](morvenic_core::batch&& value) {
            auto caches =
                compute_batch_caches<R>(computation.workers, computation.statement, std::move(value), samples,
                                        computation.parameter_sets, computation.row_limit, computation.run_cancelled);
            return accumulate_batch_caches<R>(std::move(caches), running, computation.workers,
                                              kept_records(*computation.statement),
                                              computation.statement->order_descending);
        },
        impl::evaluation_target());
}

namespace {

// The per-batch step of a stream: the prefetcher's next batch, computed and
// folded into the running result. Batches leave the prefetcher in row
// order, so the index is not needed.
template <typename Computation, typename Running>
struct chain_stream_step {
    std::shared_ptr<bifrost::async_prefetcher> prefetcher;
    std::shared_ptr<const query_core::data_map> samples;
    Computation computation;
    // std::monostate for filters, whose result lives in the computation; otherwise the shared list
    // of caches.
    Running running;

    // Called once per batch, so the members are handed on as copies and stay intact for the next
    // call.
    async::promise<void> operator()(std::int64_t) const
    {
        if constexpr (std::is_same_v<Computation, filter_computation>) {
            return compute_streamed_batch(prefetcher->next_async(), samples, computation);
        } else {
            return compute_streamed_batch(prefetcher->next_async(), samples, computation, running);
        }
    }
};

} // namespace

async::promise<bit_vector_list> stream_and_compute(async::promise<query_core::data_map> samples,
                                                   filter_computation computation, std::int64_t batch_size)
{
    return std::move(samples).then(
        [computation = std::move(computation), batch_size](query_core::data_map&& map) {
            base::logging_span_holder span(std::string(base::logger_names::sqx), streaming_span);
            auto prefetcher = start_prefetcher(computation.view, batch_size);
            // The size and the bits pointer are taken first, since the prefetcher and the
            // computation are moved into the step below.
            const std::int64_t count = prefetcher->size();
            auto bits = computation.bits;
            auto loop = run_sequentially(count, chain_stream_step<filter_computation, std::monostate>{
                                                    std::move(prefetcher),
                                                    std::make_shared<const query_core::data_map>(std::move(map)),
                                                    std::move(computation),
                                                    {}});
            return take_filter_results(std::move(loop), std::move(bits), impl::evaluation_target());
        },
        impl::evaluation_target());
}

template <typename R>
async::promise<cache_list<R>> stream_and_compute(async::promise<query_core::data_map> samples,
                                                 cache_computation computation, std::int64_t batch_size)
{
    return std::move(samples).then(
        [computation = std::move(computation), batch_size](query_core::data_map&& map) {
            base::logging_span_holder span(std::string(base::logger_names::sqx), streaming_span);
            auto prefetcher = start_prefetcher(computation.view, batch_size);
            const std::int64_t count = prefetcher->size();
            // One empty cache per parameter set, made up front: a stream without batches still
            // gives a result for each set, and every batch is checked against this count.
            auto running = std::make_shared<cache_list<R>>(computation.parameter_sets);
            auto loop = run_sequentially(count, chain_stream_step<cache_computation, std::shared_ptr<cache_list<R>>>{
                                                    std::move(prefetcher),
                                                    std::make_shared<const query_core::data_map>(std::move(map)),
                                                    std::move(computation), running});
            // The step holds its own copy of `running`, so this pointer can be moved on to the
            // collection that follows the loop.
            return collect_batch_results(std::move(loop), std::move(running));
        },
        impl::evaluation_target());
}

// The template bodies stand in this source file, so a further record type needs its own
// instantiations here, for both the stream and the single batch.
template async::promise<cache_list<all_t<long>>> stream_and_compute<all_t<long>>(async::promise<query_core::data_map>,
                                                                                 cache_computation, std::int64_t);
template async::promise<cache_list<order_t<long>>>
    stream_and_compute<order_t<long>>(async::promise<query_core::data_map>, cache_computation, std::int64_t);
template async::promise<void> compute_streamed_batch<all_t<long>>(async::promise<morvenic_core::batch>,
                                                                  std::shared_ptr<const query_core::data_map>,
                                                                  cache_computation,
                                                                  std::shared_ptr<cache_list<all_t<long>>>);
template async::promise<void> compute_streamed_batch<order_t<long>>(async::promise<morvenic_core::batch>,
                                                                    std::shared_ptr<const query_core::data_map>,
                                                                    cache_computation,
                                                                    std::shared_ptr<cache_list<order_t<long>>>);

} // namespace sqx::impl
