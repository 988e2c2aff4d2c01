// How well the clustered index's k-means partitions a set of unit vectors:
// for each pass count, the objective (the summed cosine distance of every
// row to the centre of its stored cluster, and to its nearest final centre),
// the cluster sizes, and the share of each query's exact best 10 rows that
// lie in the cluster of the query's nearest centre (the recall of a search
// that probes one cluster).
//
// bench_kmeans_quality <dir> <rows> <queries> <dim> <clusters> <passes>...
// reads <dir>/data.f32 (rows × dim unit vectors), <dir>/queries.f32 and
// <dir>/truth.i64 (queries × 10 row numbers), as bench_faiss_ivf does.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algos/kmeans_clustering.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "raw_files.hpp"

namespace {

float dot(const float* a, const float* b, std::size_t d)
{
    float s = 0;
    for (std::size_t j = 0; j < d; ++j) {
        s += a[j] * b[j];
    }
    return s;
}

// The centre of highest cosine with `v`.
std::uint32_t nearest(const float* v, const std::vector<float>& centres, const std::vector<float>& norms, std::size_t d)
{
    float best = -std::numeric_limits<float>::max();
    std::uint32_t at = 0;
    for (std::size_t c = 0; c < norms.size(); ++c) {
        const float s = dot(v, centres.data() + c * d, d) / (norms[c] + 1e-30f);
        if (s > best) {
            best = s;
            at = static_cast<std::uint32_t>(c);
        }
    }
    return at;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s <dir> <rows> <queries> <dim> <clusters> <passes>...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto rows = std::stoul(argv[2]);
    const auto queries = std::stoul(argv[3]);
    const auto dim = static_cast<std::size_t>(std::stoi(argv[4]));
    const auto clusters = std::stoi(argv[5]);
    const auto data = bench::read_all<float>(dir + "/data.f32", rows * dim);
    const auto query = bench::read_all<float>(dir + "/queries.f32", queries * dim);
    const auto truth = bench::read_all<std::int64_t>(dir + "/truth.i64", queries * 10);

    for (int a = 6; a < argc; ++a) {
        const auto passes = std::stoi(argv[a]);
        icm::vector<float> values(data.begin(), data.end());
        const auto input = nd::impl::make_vector_array_with_shape<float>(
            std::move(values), icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(dim)});
        const auto start = std::chrono::steady_clock::now();
        const auto result = algos::kmeans_clustering::cluster_now(
            input, clusters, passes, algos::kmeans_clustering::distance_type::cosine_similarity);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto c_data = result.centroids.typed_data<float>();
        const std::vector<float> centres(c_data.begin(), c_data.end());
        const auto k = centres.size() / dim;
        std::vector<float> norms(k);
        for (std::size_t c = 0; c < k; ++c) {
            norms[c] = std::sqrt(dot(centres.data() + c * dim, centres.data() + c * dim, dim));
        }
        double stored = 0;
        double to_nearest = 0;
        std::size_t elsewhere = 0;
        std::vector<std::uint64_t> sizes(k, 0);
        for (std::size_t i = 0; i < rows; ++i) {
            const float* v = data.data() + i * dim;
            const auto label = result.labels[i];
            ++sizes[label];
            stored += 1.0 - dot(v, centres.data() + label * dim, dim) / (norms[label] + 1e-30f);
            const auto best = nearest(v, centres, norms, dim);
            to_nearest += 1.0 - dot(v, centres.data() + best * dim, dim) / (norms[best] + 1e-30f);
            elsewhere += best != label ? 1 : 0;
        }
        std::size_t inside = 0;
        for (std::size_t q = 0; q < queries; ++q) {
            const auto best = nearest(query.data() + q * dim, centres, norms, dim);
            for (std::size_t t = 0; t < 10; ++t) {
                inside += result.labels[static_cast<std::size_t>(truth[q * 10 + t])] == best ? 1 : 0;
            }
        }
        auto sorted = sizes;
        std::sort(sorted.begin(), sorted.end());
        const auto empty = static_cast<std::size_t>(std::count(sorted.begin(), sorted.end(), 0u));
        std::printf("ours passes %d k %zu build %.2f s objective stored %.1f nearest %.1f rows_not_in_nearest %zu "
                    "empty %zu sizes min %llu p10 %llu median %llu p90 %llu max %llu top10_in_nearest %.4f\n",
                    passes, k, seconds, stored, to_nearest, elsewhere, empty,
                    static_cast<unsigned long long>(sorted[empty < k ? empty : 0]),
                    static_cast<unsigned long long>(sorted[k / 10]), static_cast<unsigned long long>(sorted[k / 2]),
                    static_cast<unsigned long long>(sorted[k * 9 / 10]), static_cast<unsigned long long>(sorted[k - 1]),
                    static_cast<double>(inside) / (static_cast<double>(queries) * 10.0));
        std::fflush(stdout);
    }
    return 0;
}
