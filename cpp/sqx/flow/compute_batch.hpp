#pragma once

// The computation of one fetched batch: its rows split into chunks that run
// as tasks on a pool, into the filter bit vectors or into one result cache
// per parameter set. The splitting runs on the caller's thread; the chunk
// tasks on the pool; the merges of chunk caches where the last chunk ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "base/exception.hpp"
#include "morvenic_core/batch.hpp"
#include "query_core/functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/fetch_planning.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx {

// A batch with rows to compute met a pool without worker threads, on which
// no chunk could ever run.
BASE_EXCEPTION_TEXT(no_worker_threads, exception, "The query pool has no worker threads to compute {} rows on.",
                    std::int64_t);

} // namespace sqx

namespace sqx::impl {

// The rows of `batch` that are computed: the length of its first column (0
// without columns), cut where the batch reaches `row_limit` rows of the
// combined view, so that no row past the statement's row count is computed
// or written.
std::int64_t batch_rows(const morvenic_core::batch& batch, std::int64_t row_limit);

// How a batch of `rows` rows is cut for `workers` worker threads: `size`
// rows per chunk, `count` chunks, the last one possibly shorter. The filter
// form's chunks are whole 64-row words. No chunk is cut shorter than
// `min_chunk_rows` (rounded up to a word in the filter form) unless the
// batch is. Zero workers or rows give no chunk.
struct chunk_plan {
    std::int64_t size = 0;
    std::int64_t count = 0;
};
chunk_plan plan_chunks(std::int64_t rows, std::int32_t workers, bool filter_form, std::int64_t min_chunk_rows = 1);

// Sets, in bit vector k of `bits`, the bit of every computed row of the
// batch for which `where` holds under parameter set k; the other bits stay
// as they were. Completes when every chunk task has written its words, or
// fails with the first task's error. A batch with rows to compute on a pool
// without workers is refused with `no_worker_threads`, thrown. The bit
// vectors must not be touched by anyone else until the promise completes.
async::promise<void> compute_predicates(const async::queue& workers,
                                        const query_core::generic_functor<nd::array>& where,
                                        std::shared_ptr<const morvenic_core::batch> batch,
                                        std::shared_ptr<const query_core::data_map> samples,
                                        std::shared_ptr<bit_vector_list> bits,
                                        std::shared_ptr<const std::atomic<bool>> run_cancelled = {});

// The cache of the rows [begin, end) of the batch under parameter set k: one
// record per row in row order (the row being the batch's first row plus its
// index), and positions sorted stably by order value. all_t records carry
// one value per GROUP BY expression (integer 0 where the expression is not
// set), the order value (integer 0 without ORDER BY) and, with SAMPLE BY,
// the weight. A valueless order key fails with
// query_core::invalid_order_function; a key function whose result has not one
// value per row fails with std::length_error.
template <typename R>
query_result_cache<R> compute_chunk_cache(const query_core::statement& statement, const morvenic_core::batch& batch,
                                          const query_core::data_map& samples, std::int64_t begin, std::int64_t end,
                                          std::int64_t parameter_set);

// One cache per parameter set over the computed rows of the batch: chunks
// computed in parallel on `workers`, each parameter set's chunk caches
// merged in row order. P = 0 gives an empty list; a batch without rows to
// compute gives P empty caches; rows on a pool without workers are refused
// with `no_worker_threads`, thrown.
template <typename R>
async::promise<cache_list<R>>
compute_batch_caches(const async::queue& workers, std::shared_ptr<const query_core::statement> statement,
                     morvenic_core::batch batch, std::shared_ptr<const query_core::data_map> samples,
                     std::uint32_t parameter_sets, std::int64_t row_limit,
                     std::shared_ptr<const std::atomic<bool>> run_cancelled = {});

extern template query_result_cache<all_t<long>>
compute_chunk_cache<all_t<long>>(const query_core::statement&, const morvenic_core::batch&, const query_core::data_map&,
                                 std::int64_t, std::int64_t, std::int64_t);
extern template query_result_cache<order_t<long>>
compute_chunk_cache<order_t<long>>(const query_core::statement&, const morvenic_core::batch&,
                                   const query_core::data_map&, std::int64_t, std::int64_t, std::int64_t);
extern template async::promise<cache_list<all_t<long>>>
compute_batch_caches<all_t<long>>(const async::queue&, std::shared_ptr<const query_core::statement>,
                                  morvenic_core::batch, std::shared_ptr<const query_core::data_map>, std::uint32_t,
                                  std::int64_t, std::shared_ptr<const std::atomic<bool>>);
extern template async::promise<cache_list<order_t<long>>>
compute_batch_caches<order_t<long>>(const async::queue&, std::shared_ptr<const query_core::statement>,
                                    morvenic_core::batch, std::shared_ptr<const query_core::data_map>, std::uint32_t,
                                    std::int64_t, std::shared_ptr<const std::atomic<bool>>);

} // namespace sqx::impl
