#pragma once

#include <cstdint>

#include "async/queue.hpp"
#include "bifrost/sampler.hpp"

namespace bifrost {

// Draws a weighted sample in groups of whole chunks of one column, so that
// consecutive positions of the order fall in a bounded set of chunks. Chunk
// c holds rows [chunk_ends[c-1], chunk_ends[c]) (from row 0 for the first).
// Chunks are weighted and grouped on the calling thread; the rows of each
// group are drawn or ordered by tasks on the general background queue, and
// the groups are joined on the main queue. With a fixed seed the result
// depends on the number of background workers.
class chunk_aware_weighted_sampler final : public precalculated_sampler {
public:
    // Refuses a negative count, an empty chunk list, chunk ends that
    // decrease or pass the weight list, a group size below one row while
    // samples are asked for, and without replacement more samples than the
    // chunks hold. `workers` defaults to the general background queue.
    chunk_aware_weighted_sampler(std::int64_t count, bool with_replacement, std::uint32_t seed,
                                 icm::vector<double> weights, icm::vector<long> chunk_ends, std::int64_t group_rows,
                                 async::queue workers = {});

    // Normalises the weights and weighs the chunks here, then hands the
    // groups to the workers. Called once. Fails with `no_positive_weight`
    // when the weights have no positive total, and with `no_worker_threads`
    // when there is no worker to run on.
    async::promise<void> compute_order() override;

    // Each chunk's share of the total weight; filled by `compute_order`.
    [[nodiscard]] const icm::vector<double>& chunk_weights() const noexcept { return chunk_weights_; }

private:
    async::promise<void> sample_with_replacement();
    async::promise<void> sample_without_replacement();
    // The number of rows of chunk c.
    [[nodiscard]] std::int64_t chunk_rows(std::size_t c) const noexcept;

    std::uint64_t seed_;
    icm::vector<double> weights_;
    icm::vector<double> chunk_weights_;
    icm::vector<long> chunk_ends_;
    std::int64_t group_rows_;
    async::queue workers_;
};

} // namespace bifrost
