#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "icm/vector.hpp"

namespace bifrost::impl {

// The rows of one chunk group, listed chunk by chunk in group order and row
// by row within each chunk, with each row's share of its chunk's weight.
struct group_rows {
    icm::vector<double> weights;
    icm::vector<long> rows;
};

// Lists the rows of `chunks` (indices into `chunk_ends`) with the weight of
// row i as weights[i] / chunk_weights[c]. A chunk may appear more than once.
group_rows list_group(std::span<const double> weights, std::span<const double> chunk_weights,
                      std::span<const long> chunk_ends, std::span<const std::int64_t> chunks);

// The parts [start, end) that split `n` items over `workers` threads: parts
// of ceil(n / workers) items, as many as are not empty.
std::vector<std::pair<std::int64_t, std::int64_t>> split_parts(std::int64_t n, std::int32_t workers);

// Every row of the group in weighted random order (sampling without
// replacement), computed by one task per part on `workers`, each part with
// its own generator seeded by seed + its first index; the sorted parts are
// merged on the main queue. The result therefore depends on the number of
// workers. Fails with `no_worker_threads` when `workers` has none.
async::promise<icm::vector<long>> order_group(const async::queue& workers, std::uint32_t seed, group_rows group);

// `m` rows drawn with replacement from the group by one task per part of
// [0, m), each with its own generator seeded by seed + its first index. Fails
// with `no_worker_threads` when `workers` has none.
async::promise<icm::vector<long>> draw_group(const async::queue& workers, std::uint32_t seed, group_rows group,
                                             std::int64_t m);

} // namespace bifrost::impl
