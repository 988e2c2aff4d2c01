#pragma once

// The filter form of the batch computation: one chunk of a fetched batch
// evaluated under every parameter set into that set's row bit vector.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "icm/bit_vector.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/batch.hpp"
#include "query_core/functor.hpp"

namespace sqx::impl {

// What one chunk task evaluates. The rows are the chunk's rows within the
// batch, consecutive and ascending; source row of chunk position u is
// batch->offset + rows[0] + u. The task keeps the batch and the samples alive.
struct predicate_chunk {
    query_core::generic_functor<nd::array>::range_functor filter;
    std::shared_ptr<const morvenic_core::batch> batch;
    std::shared_ptr<const query_core::data_map> samples;
    icm::index_mapping_t<long> rows;
    // The run's cancel flag: a chunk whose task starts after the run was
    // cancelled computes nothing (null outside a run).
    std::shared_ptr<const std::atomic<bool>> run_cancelled{};
};

// Evaluates the filter over the chunk once per parameter set k (one per bit
// vector) and writes the truth values into bit vector k at the chunk's
// source rows, other bits untouched. Words wholly inside the chunk are
// stored whole; a word the chunk shares with a neighbouring chunk (a chunk
// that starts or ends inside a word) is changed with atomic bit operations,
// so chunks of one batch may run at once in any alignment. Refuses a chunk
// that reaches past a bit vector's size, and a filter result whose length is
// not the chunk's, with std::out_of_range, before writing that set.
void evaluate_predicates(const predicate_chunk& chunk, std::vector<icm::bit_vector>& outputs);

// `evaluate_predicates` as a task on `workers`, at the query road's
// priority. The bit vectors must not be resized while tasks run, and are read
// only after every task of the batch has completed.
async::promise<void> evaluate_predicates_task(const async::queue& workers, predicate_chunk chunk,
                                              std::shared_ptr<std::vector<icm::bit_vector>> outputs);

} // namespace sqx::impl
