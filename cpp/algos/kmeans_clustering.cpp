#include "algos/kmeans_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algos/kmeans.hpp"
#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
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

// The rows as one n × d float32 buffer, or nothing when they are ragged.
struct prepared_rows {
    icm::vector<float> values;
    std::uint64_t n = 0;
    std::int32_t d = 0;
};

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

prepared_rows prepare(const nd::array& evaluated, bool normalise)
{
    if (evaluated.ndim() != 2) {
        throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
    }
    const auto shape = evaluated.shape();
    prepared_rows out;
    out.n = static_cast<std::uint64_t>(shape[0]);
    out.d = static_cast<std::int32_t>(shape[1]);
    const auto as_float = nd::eval(nd::cast(evaluated, nd::dtype::float32));
    // The bytes are copied as they lie: read rows need not lie on float's
    // alignment.
    const auto bytes = as_float.data();
    const auto d = static_cast<std::uint64_t>(out.d);
    if (bytes.size() / sizeof(float) < out.n * d) {
        throw vdb_v3::invalid_operation("K-means clustering expects a 2D array of vectors.");
    }
    out.values.resize(out.n * d, boost::container::default_init);
    if (!out.values.empty()) {
        std::memcpy(out.values.data(), bytes.data(), out.values.size() * sizeof(float));
    }
    if (normalise && d > 0) {
        const auto dot = vdb_v3::select_inner_product(out.d);
        for (std::uint64_t i = 0; i < out.n; ++i) {
            float* row = out.values.data() + i * d;
            const float norm = std::sqrt(dot(row, row, out.d));
            // A zero row has no direction: it stays zero rather than turning
            // into NaN values that would reach a centre.
            if (norm > 0.0f && std::isfinite(norm)) {
                for (std::uint64_t j = 0; j < d; ++j) {
                    row[j] /= norm;
                }
            }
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

// One pass's assignment, on `pool` in chunks when it has workers.
void assign_all(kmeans& state, const async::queue* pool)
{
    const auto n = state.rows();
    if (pool == nullptr) {
        state.assign_labels(0, n);
        return;
    }
    const auto parts = static_cast<std::uint64_t>(std::max(pool->thread_count(), 1));
    const auto chunk = (n + parts - 1) / parts;
    std::vector<async::promise<bool>> tasks;
    tasks.reserve(parts);
    for (std::uint64_t begin = 0; begin < n; begin += chunk) {
        const auto end = std::min(begin + chunk, n);
        tasks.push_back(async::run_on_bg_queue(
            *pool,
            [&state, begin, end] {
                state.assign_labels(begin, end);
                return true;
            },
            highest_priority));
    }
    auto joined = async::when_all(std::move(tasks));
    // The job waits on a pool of its own, never on the one it runs on.
    async::to_std_future(joined).get();
}

nd::array float_matrix(icm::vector<float> values, std::uint64_t rows, std::int32_t d)
{
    return nd::impl::make_vector_array_with_shape<float>(
        std::move(values), icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(d)});
}

} // namespace

result_t cluster_now(const nd::array& vectors, std::int32_t clusters, std::int32_t iterations, distance_type distance,
                     std::uint32_t seed)
{
    if (!holds_float_rows(vectors)) {
        throw vdb_v3::invalid_operation("K-means clustering expects a float16 or float32 array of vectors.");
    }
    const bool normalise = distance == distance_type::cosine_similarity;
    result_t result;
    prepared_rows rows;
    // Missing rows make the evaluation fail (ragged or null rows alike).
    nd::array evaluated;
    bool ok = false;
    try {
        std::tie(evaluated, ok) = nd::try_eval(vectors);
    } catch (const nd::exception&) {
        ok = false;
    }
    if (ok && evaluated.ndim() == 2) {
        rows = prepare(evaluated, normalise);
    } else {
        // Rows missing or of several shapes: cluster the present rows, and
        // say which they were.
        icm::vector<nd::array> present;
        const auto n = vectors.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            auto row = vectors[i];
            if (row.is_null() || row.is_null_value()) {
                continue;
            }
            present.push_back(std::move(row));
            result.input_indices.push_back(static_cast<std::uint32_t>(i));
        }
        if (present.empty()) {
            return {};
        }
        const auto stacked = nd::impl::make_dynamic_array(std::move(present));
        auto [kept, kept_ok] = nd::try_eval(stacked);
        if (!kept_ok) {
            throw_ragged(stacked);
        }
        rows = prepare(kept, normalise);
    }
    if (rows.n == 0) {
        return {};
    }
    const auto kernel = choose_kernel(distance, rows.d);
    std::int32_t k = static_cast<std::uint64_t>(std::max(clusters, 0)) <= rows.n
                         ? clusters
                         : static_cast<std::int32_t>(std::min<std::uint64_t>(rows.n, 2147483647u));
    k = std::max(k, 1);

    kmeans state(rows.values, rows.n, k, rows.d, kernel,
                 distance == distance_type::none || distance == distance_type::cosine_similarity);
    std::mt19937 engine(seed);
    state.init_centroids(engine);

    std::optional<async::bg_queue> pool;
    const auto cpus = base::cpu_count();
    if (iterations > 0 && rows.n >= 5 * static_cast<std::uint64_t>(std::max(cpus, 1)) && cpus > 1) {
        pool.emplace(cpus);
    }
    for (std::int32_t pass = 0; pass < iterations; ++pass) {
        assign_all(state, pool ? &*pool : nullptr);
        state.update_centroids();
    }
    pool.reset();

    result.labels = state.take_labels();
    result.centroids = float_matrix(state.take_centroids(), static_cast<std::uint64_t>(k), rows.d);
    result.vectors = float_matrix(std::move(rows.values), rows.n, rows.d);
    return result;
}

async::promise<result_t> cluster(nd::array vectors, std::int32_t clusters, std::int32_t iterations,
                                 distance_type distance, std::uint32_t seed)
{
    if (!holds_float_rows(vectors)) {
        return async::make_error_promise<result_t>(std::make_exception_ptr(
            vdb_v3::invalid_operation("K-means clustering expects a float16 or float32 array of vectors.")));
    }
    return async::run_on_bg_queue(
        async::general_bg_queue(),
        [vectors = std::move(vectors), clusters, iterations, distance, seed] {
            return cluster_now(vectors, clusters, iterations, distance, seed);
        },
        highest_priority);
}

} // namespace algos::kmeans_clustering
