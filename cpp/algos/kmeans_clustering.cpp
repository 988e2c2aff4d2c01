#include "algos/kmeans_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algos/kmeans.hpp"
#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/parallel_for.hpp"
#include "base/system_resources.hpp"
#include "distance/distance_kernels.hpp"
#include "distance/exceptions.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace algos::kmeans_clustering {

namespace {

constexpr std::int32_t highest_priority = 2147483647;

bool is_float_dtype(nd::dtype d)
{
    return d == nd::dtype::float32 || d == nd::dtype::float16;
}

// Whether the rows are float16 or float32: the array's own dtype, or for an
// array of rows whose first rows are missing the first present row's. An
// array with no present row passes: it clusters nothing.
bool holds_float_rows(const nd::array& vectors)
{
    if (is_float_dtype(vectors.dtype())) {
        return true;
    }
    if (vectors.is_null() || vectors.ndim() == 0) {
        return false;
    }
    const auto n = vectors.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = vectors[i];
        if (!row.is_null() && !row.is_null_value()) {
            return is_float_dtype(row.dtype());
        }
    }
    return true;
}

// The first pair of present rows of different lengths, for the error text.
[[noreturn]] void throw_ragged(const nd::array& rows)
{
    const auto n = rows.size();
    std::uint64_t first = n;
    std::uint64_t first_volume = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = rows[i];
        if (first == n) {
            first = i;
            first_volume = row.volume();
        } else if (row.volume() != first_volume) {
            throw vdb_v3::invalid_operation(
                fmt::format("K-means clustering expects rows of one length; row {} has {} values, row {} has {}.", i,
                            row.volume(), first, first_volume));
        }
    }
    throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
}

// Divides each row by its norm.
void normalise_rows(row_buffer& rows)
{
    const auto d = static_cast<std::uint64_t>(rows.d);
    if (d == 0) {
        return;
    }
    const auto dot = vdb_v3::select_inner_product(rows.d);
    for (std::uint64_t i = 0; i < rows.n; ++i) {
        float* row = rows.values.data() + i * d;
        const float norm = std::sqrt(dot(row, row, rows.d));
        // A zero row has no direction: it stays zero rather than turning
        // into NaN values that would reach a centre.
        if (norm > 0.0f && std::isfinite(norm)) {
            for (std::uint64_t j = 0; j < d; ++j) {
                row[j] /= norm;
            }
        }
    }
}

// The rows of a 2D array of a fixed shape, copied straight into the
// clustering's buffer: float32 rows (read rows in pieces included) with no
// whole copy of the input between, others cast first.
row_buffer prepare(const nd::array& matrix)
{
    if (matrix.ndim() != 2) {
        throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
    }
    const auto shape = matrix.shape();
    row_buffer out;
    out.n = static_cast<std::uint64_t>(shape[0]);
    out.d = static_cast<std::int32_t>(shape[1]);
    out.values.resize(out.n * static_cast<std::uint64_t>(out.d), boost::container::default_init);
    // The bytes are copied as they lie: read rows need not lie on float's
    // alignment.
    auto* destination = reinterpret_cast<std::uint8_t*>(out.values.data());
    const auto bytes = out.values.size() * sizeof(float);
    if (matrix.dtype() == nd::dtype::float32) {
        nd::impl::copy_array_data(matrix, destination, bytes);
    } else {
        const auto as_float = nd::eval(nd::cast(matrix, nd::dtype::float32));
        const auto data = as_float.data();
        if (data.size() < bytes) {
            throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
        }
        if (bytes > 0) {
            std::memcpy(destination, data.data(), bytes);
        }
    }
    return out;
}

vdb_v3::distance_kernel choose_kernel(distance_type distance, std::int32_t d)
{
    switch (distance) {
    case distance_type::l2_norm: return vdb_v3::select_l2_squared(d);
    case distance_type::none:
    case distance_type::cosine_similarity: return vdb_v3::select_cosine_distance(d);
    case distance_type::inner_product:
        throw vdb_v3::invalid_operation("Inner product distance is not supported by the k-means algorithm.");
    }
    throw vdb_v3::invalid_operation("Invalid distance type.");
}

// Rows per part of an assignment pass: parts small enough for the general
// pool's workers to share a pass evenly, large enough that claiming one costs
// nothing beside its distances.
constexpr std::uint64_t rows_per_part = 1024;

// One pass's assignment, in parts of rows claimed by the workers of the
// general pool. Called from one of its workers (as `cluster` runs), the
// caller claims parts itself, so it only ever waits for parts other workers
// are running, never for work queued behind it.
void assign_all(kmeans& state, bool shared)
{
    const auto n = state.rows();
    if (!shared) {
        state.assign_labels(0, n);
        return;
    }
    const auto parts = static_cast<std::int64_t>((n + rows_per_part - 1) / rows_per_part);
    // Parts still queued once the pass is over find no index left and never
    // touch the state.
    async::to_std_future(async::parallel_for(0, parts, [&state, n](std::int64_t part) {
        const auto begin = static_cast<std::uint64_t>(part) * rows_per_part;
        state.assign_labels(begin, std::min(begin + rows_per_part, n));
    })).get();
}

nd::array float_matrix(icm::vector<float> values, std::uint64_t rows, std::int32_t d)
{
    return nd::impl::make_vector_array_with_shape<float>(
        std::move(values), icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(d)});
}

// The rows to cluster, and in `input_indices` the input row of each when
// some were missing. Takes the input so that its pieces are let go as soon as
// the rows are copied out of them: a block's read rows and the clustering's
// own copy are then never held beside a third copy.
row_buffer gather_rows(nd::array vectors, icm::vector<std::uint32_t>& input_indices)
{
    // A float32 matrix of a fixed shape (the rows of a block as they are
    // read) is copied straight out of its pieces.
    if (vectors.dtype() == nd::dtype::float32 && vectors.ndim() == 2 && !vectors.is_dynamic()) {
        try {
            return prepare(vectors);
        } catch (const nd::exception&) {
            // Rows of other shapes after all: taken one by one below.
        }
    }
    // Missing rows make the evaluation fail (ragged or null rows alike).
    nd::array evaluated;
    bool ok = false;
    try {
        std::tie(evaluated, ok) = nd::try_eval(vectors);
    } catch (const nd::exception&) {
        ok = false;
    }
    if (ok && evaluated.ndim() == 2) {
        return prepare(evaluated);
    }
    // Rows missing or of several shapes: cluster the present rows, and say
    // which they were.
    icm::vector<nd::array> present;
    const auto n = vectors.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        auto row = vectors[i];
        if (row.is_null() || row.is_null_value()) {
            continue;
        }
        present.push_back(std::move(row));
        input_indices.push_back(static_cast<std::uint32_t>(i));
    }
    if (present.empty()) {
        return {};
    }
    const auto stacked = nd::impl::make_dynamic_array(std::move(present));
    auto [kept, kept_ok] = nd::try_eval(stacked);
    if (!kept_ok) {
        throw_ragged(stacked);
    }
    return prepare(kept);
}

// Moves the rows into the order of row_order::by_cluster in place: row i
// swaps with the row standing where it belongs until its place holds its
// own, one swap settling one row for good.
void group_rows_by_label(row_buffer& rows, const icm::vector<std::uint32_t>& labels, std::int32_t clusters)
{
    const auto d = static_cast<std::uint64_t>(rows.d);
    std::vector<std::uint64_t> next(static_cast<std::size_t>(clusters) + 1, 0);
    for (const auto label : labels) {
        ++next[label + 1];
    }
    for (std::size_t c = 1; c < next.size(); ++c) {
        next[c] += next[c - 1];
    }
    // The place of the row standing at i.
    std::vector<std::uint64_t> place(rows.n);
    for (std::uint64_t i = 0; i < rows.n; ++i) {
        place[i] = next[labels[i]]++;
    }
    float* values = rows.values.data();
    for (std::uint64_t i = 0; i < rows.n; ++i) {
        while (place[i] != i) {
            const auto j = place[i];
            std::swap_ranges(values + i * d, values + (i + 1) * d, values + j * d);
            std::swap(place[i], place[j]);
        }
    }
}

} // namespace

namespace {

// The clustering of gathered rows; `result` holds the input indices the
// gathering recorded.
result_t cluster_rows(row_buffer rows, result_t result, std::int32_t clusters, std::int32_t iterations,
                      distance_type distance, std::uint32_t seed, row_order order)
{
    if (rows.n == 0) {
        return {};
    }
    const auto kernel = choose_kernel(distance, rows.d);
    if (distance == distance_type::cosine_similarity) {
        normalise_rows(rows);
    }
    std::int32_t k = static_cast<std::uint64_t>(std::max(clusters, 0)) <= rows.n
                         ? clusters
                         : static_cast<std::int32_t>(std::min<std::uint64_t>(rows.n, 2147483647u));
    k = std::max(k, 1);

    kmeans state(rows.values, rows.n, k, rows.d, kernel,
                 distance == distance_type::none || distance == distance_type::cosine_similarity);
    std::mt19937 engine(seed);
    state.init_centroids(engine);

    const auto cpus = base::cpu_count();
    const bool shared = rows.n > rows_per_part && cpus > 1;
    for (std::int32_t pass = 0; pass < iterations; ++pass) {
        assign_all(state, shared);
        state.update_centroids();
    }

    result.labels = state.take_labels();
    if (order == row_order::by_cluster) {
        group_rows_by_label(rows, result.labels, k);
    }
    result.centroids = float_matrix(state.take_centroids(), static_cast<std::uint64_t>(k), rows.d);
    result.vectors = float_matrix(std::move(rows.values), rows.n, rows.d);
    return result;
}

} // namespace

result_t cluster_now(nd::array vectors, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed, row_order order)
{
    if (!holds_float_rows(vectors)) {
        throw vdb_v3::invalid_operation("K-means clustering expects a float16 or float32 array of vectors.");
    }
    result_t result;
    auto rows = gather_rows(std::move(vectors), result.input_indices);
    return cluster_rows(std::move(rows), std::move(result), clusters, iterations, distance, seed, order);
}

result_t cluster_now(row_buffer rows, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed, row_order order)
{
    // Checked by division: n × d may not fit in 64 bits.
    const auto d = static_cast<std::uint64_t>(std::max(rows.d, 0));
    const auto size = rows.values.size();
    const bool fits = rows.d >= 0 && (d == 0 ? size == 0 : size % d == 0 && size / d == rows.n);
    if (!fits) {
        throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
    }
    return cluster_rows(std::move(rows), result_t{}, clusters, iterations, distance, seed, order);
}

async::promise<result_t> cluster(nd::array vectors, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed, row_order order)
{
    if (!holds_float_rows(vectors)) {
        return async::make_error_promise<result_t>(std::make_exception_ptr(
            vdb_v3::invalid_operation("K-means clustering expects a float16 or float32 array of vectors.")));
    }
    return async::run_on_bg_queue(
        async::general_bg_queue(),
        [vectors = std::move(vectors), clusters, iterations, distance, seed, order]() mutable {
            return cluster_now(std::move(vectors), clusters, iterations, distance, seed, order);
        },
        highest_priority);
}

async::promise<result_t> cluster(row_buffer rows, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed, row_order order)
{
    return async::run_on_bg_queue(
        async::general_bg_queue(),
        [rows = std::move(rows), clusters, iterations, distance, seed, order]() mutable {
            return cluster_now(std::move(rows), clusters, iterations, distance, seed, order);
        },
        highest_priority);
}

} // namespace algos::kmeans_clustering
