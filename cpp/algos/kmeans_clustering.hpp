#pragma once

// K-means clustering of a matrix of vectors, as the clustered vector index
// builds its blocks with it.

#include <cstdint>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace algos::kmeans_clustering {

// The distance of a clustering. `none` clusters like `cosine_similarity`
// without normalising the rows first.
enum class distance_type : std::int32_t {
    none = 0,
    l2_norm = 1,
    inner_product = 2,
    cosine_similarity = 3,
};

// The seed of the initial draws unless the caller gives one: the same input
// always gives the same clustering.
inline constexpr std::uint32_t default_seed = 5489u;

// Either complete or empty (null arrays, no labels: nothing was clustered).
struct result_t {
    // n × d float32: the rows as they were clustered (for the cosine
    // distance each row divided by its norm; a zero row stays zero).
    nd::array vectors;
    // k × d float32; row c is the centre of cluster c.
    nd::array centroids;
    // n entries: the cluster of row i of `vectors`.
    icm::vector<std::uint32_t> labels;
    // Empty when row i of `vectors` is input row i; otherwise n entries, the
    // input row of each row of `vectors` (the input had missing rows).
    icm::vector<std::uint32_t> input_indices;

    [[nodiscard]] bool empty() const noexcept { return labels.empty(); }
};

// Clusters `vectors` (n × d, float32 or float16; or an array of rows some
// of which are missing) into k = max(1, min(clusters, n)) clusters over
// `iterations` passes (a negative count runs none), starting from k rows
// drawn with `seed`. Runs on the calling thread; the assignment step of a
// large input is spread over a pool of its own for the length of the call,
// so it may be called from a worker of any other pool.
//
// Errors (vdb_v3::invalid_operation, the error of the vector indexes,
// "Invalid Operation: " and):
// - "K-means clustering expects a float16 or float32 array of vectors."
// - "K-means clustering expects a 2D array of vectors."
// - "K-means clustering expects rows of one length; row {i} has {m} values, row {j} has {d}."
// - "Inner product distance is not supported by the k-means algorithm."
// - "Invalid distance type."
// An input whose rows are all missing gives the empty result.
result_t cluster_now(const nd::array& vectors, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed = default_seed);

// cluster_now as one job on the general background pool. A wrong dtype
// gives an already failed promise; nothing is queued then. The job keeps
// its own reference to the input.
async::promise<result_t> cluster(nd::array vectors, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed = default_seed);

} // namespace algos::kmeans_clustering
