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

// The order of the rows in a result's `vectors`.
enum class row_order : std::int32_t {
    // Row i is the i-th row clustered.
    input = 0,
    // The rows of cluster 0 first, then those of cluster 1 and so on, each
    // cluster's in the order they were clustered: what a caller that stores
    // each cluster's rows apart takes as views, without a copy of them all.
    by_cluster = 1,
};

// Either complete or empty (null arrays, no labels: nothing was clustered).
struct result_t {
    // n × d float32: the rows as they were clustered (for the cosine
    // distance each row divided by its norm; a zero row stays zero), in the
    // order asked for.
    nd::array vectors;
    // k × d float32; row c is the centre of cluster c.
    nd::array centroids;
    // n entries: the cluster of the i-th row clustered (row i of `vectors`
    // in the input order).
    icm::vector<std::uint32_t> labels;
    // Empty when the i-th row clustered is input row i; otherwise n entries,
    // the input row of each row clustered (the input had missing rows).
    icm::vector<std::uint32_t> input_indices;

    [[nodiscard]] bool empty() const noexcept { return labels.empty(); }
};

// Rows a caller has gathered already: n × d float32 values, row-major, in
// a buffer the clustering takes over. It normalises and groups them in place
// and hands the same buffer back as the result's `vectors`, so a caller that
// copies its rows straight into it holds them once.
struct row_buffer {
    icm::vector<float> values;
    std::uint64_t n = 0;
    std::int32_t d = 0;
};

// Clusters `vectors` (n × d, float32 or float16; or an array of rows some
// of which are missing) into k = max(1, min(clusters, n)) clusters over
// `iterations` passes (a negative count runs none), starting from k rows
// drawn with `seed`. Runs on the calling thread; the assignment step of a
// large input is shared out over the general background pool, whose workers
// (the caller too, when it is one of them) claim its parts of rows, so the
// call never waits for work queued behind it.
//
// Errors (vdb_v3::invalid_operation, the error of the vector indexes,
// "Invalid Operation: " and):
// - "K-means clustering expects a float16 or float32 array of vectors."
// - "K-means clustering expects a 2D array of vectors."
// - "K-means clustering expects rows of one length; row {i} has {m} values, row {j} has {d}."
// - "Inner product distance is not supported by the k-means algorithm."
// - "Invalid distance type."
// An input whose rows are all missing gives the empty result.
result_t cluster_now(nd::array vectors, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed = default_seed, row_order order = row_order::input);

// cluster_now over rows already gathered: the same clustering as of an n × d
// float32 array of those values, without a copy of them. `rows.values` must
// hold n × d values (else "K-means clustering expects a 2D array of
// vectors."); no row is missing, so `input_indices` stays empty. An input of
// no row gives the empty result.
result_t cluster_now(row_buffer rows, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed = default_seed, row_order order = row_order::input);

// cluster_now as one job on the general background pool. A wrong dtype
// gives an already failed promise; nothing is queued then. The job takes
// the input and lets it go once its rows are copied.
async::promise<result_t> cluster(nd::array vectors, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed = default_seed,
                                 row_order order = row_order::input);

// cluster_now of gathered rows as one job on the general background pool,
// which owns the buffer from the call on.
async::promise<result_t> cluster(row_buffer rows, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed = default_seed,
                                 row_order order = row_order::input);

} // namespace algos::kmeans_clustering
