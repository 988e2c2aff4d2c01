#pragma once

// Streaming computation: the combined view read in batches of B rows through
// the loader's prefetcher, each batch computed only after the previous one
// (and its merge) has completed, its result folded into a running result
// that is handed on after the last batch. Also the single-batch
// continuations of the filter form.
//
// The steps of one run never overlap: each is attached to the previous
// one's promise, so the running result is written by one step at a time
// without a lock (within a filter batch the chunk tasks write disjoint
// words).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_core/batch.hpp"
#include "query_core/functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/flow/fetch_handoff.hpp"
#include "sqx/flow/fetch_planning.hpp"

namespace sqx::impl {

// Calls `step(0)`, `step(1)`, ... `step(count - 1)`, each once the promise of
// the one before has completed; completes after the last one (at once for a
// count of 0) or with the first error, after which `step` is called no more.
// Steps whose promises are already complete are run in a loop, not by
// recursion. The continuations run where each step completes; `step` is released
// when the loop ends. Cancelling the result stops the loop before its next
// step.
async::promise<void> run_sequentially(std::int64_t count, std::function<async::promise<void>(std::int64_t)> step);

// What the filter computation of a statement needs besides the batch.
struct filter_computation {
    async::queue workers;
    std::shared_ptr<const query_core::generic_functor<nd::array>> where;
    std::shared_ptr<heimdall::dataset_view> view;
    // P bit vectors of n bits, written in place.
    std::shared_ptr<bit_vector_list> bits;
    // The run's cancel flag (null outside a run): chunks that start after
    // the cancel compute nothing.
    std::shared_ptr<const std::atomic<bool>> run_cancelled;
};

// The bit vectors, moved out of their holder once `done` has completed
// (the holder is left empty); `done`'s error fails it.
async::promise<bit_vector_list> take_filter_results(async::promise<void> done, std::shared_ptr<bit_vector_list> bits,
                                                    async::continuation_target target);

// The filter computed over one fetched batch (the whole view, or the
// placeholder batch). With `start` the continuation runs where the fetch
// completes and first logs the fetch time; without it, it runs on the pool
// and logs nothing.
async::promise<bit_vector_list> compute_after_fetch(async::promise<fetched_batch> fetched,
                                                    filter_computation computation,
                                                    std::optional<std::chrono::steady_clock::time_point> start);

// One streamed batch, once it has arrived, where it arrives: the filter
// written into the bit vectors, or the batch's caches computed and then, on
// the pool, merged into the running caches (cache k into running cache k;
// ties keep the earlier batch first). A failed fetch or computation fails it.
async::promise<void> compute_streamed_batch(async::promise<morvenic_core::batch> batch,
                                            std::shared_ptr<const query_core::data_map> samples,
                                            filter_computation computation);
template <typename R>
async::promise<void> compute_streamed_batch(async::promise<morvenic_core::batch> batch,
                                            std::shared_ptr<const query_core::data_map> samples,
                                            cache_computation computation, std::shared_ptr<cache_list<R>> running);

// Once the DATA samples have arrived, where they arrive: streams `view` in
// batches of `batch_size` rows (opening the span "Streaming and computing"
// while the stream is set up) and computes each.
async::promise<bit_vector_list> stream_and_compute(async::promise<query_core::data_map> samples,
                                                   filter_computation computation, std::int64_t batch_size);
template <typename R>
async::promise<cache_list<R>> stream_and_compute(async::promise<query_core::data_map> samples,
                                                 cache_computation computation, std::int64_t batch_size);

extern template async::promise<cache_list<all_t<long>>>
    stream_and_compute<all_t<long>>(async::promise<query_core::data_map>, cache_computation, std::int64_t);
extern template async::promise<cache_list<order_t<long>>>
    stream_and_compute<order_t<long>>(async::promise<query_core::data_map>, cache_computation, std::int64_t);
extern template async::promise<void> compute_streamed_batch<all_t<long>>(async::promise<morvenic_core::batch>,
                                                                         std::shared_ptr<const query_core::data_map>,
                                                                         cache_computation,
                                                                         std::shared_ptr<cache_list<all_t<long>>>);
extern template async::promise<void> compute_streamed_batch<order_t<long>>(async::promise<morvenic_core::batch>,
                                                                           std::shared_ptr<const query_core::data_map>,
                                                                           cache_computation,
                                                                           std::shared_ptr<cache_list<order_t<long>>>);

} // namespace sqx::impl
