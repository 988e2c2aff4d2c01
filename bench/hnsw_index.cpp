// Our HNSW graph next to hnswlib in the same run, at the same M and
// efConstruction: build time, and recall@10 against exact search with the
// queries per second of one searching thread at a sweep of ef values.
// The data are deterministic: 100,000 float32[128] vectors drawn around
// 1,000 centres, and 1,000 queries drawn the same way.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <hnswlib/hnswlib.h>

#include "distance/distance_kernels.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/filter.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Draws clustered vectors, finds each query's true neighbours by brute force, then builds both
// graphs over the same rows and scores them against that shared truth. Row numbers serve as ids
// throughout, which lets one recall function judge either library's result heap. Ground truth and
// the hnswlib inserts run through the same small thread helper, while searches run on the calling
// thread alone. The ef value has to be set on an index before each measurement, since it is state
// of the index and not an argument of the search.
constexpr int dimension = 128;
constexpr int k = 10;

std::vector<float> clustered(std::size_t rows, unsigned seed)
{
    // The centres have their own fixed seed, apart from the caller's, so the data (seed 1) and the
    // queries (seed 2) scatter around the same centres. Seeding both from the argument would place
    // queries far from every cluster.
    std::mt19937 centres_generator(12345);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    constexpr std::size_t centres = 1000;
    std::vector<float> centre(centres * dimension);
    for (auto& x : centre) {
        // The factor 4 keeps clusters apart: two rows of one centre have an expected squared
        // distance of 128 * 2 = 256, rows of two different centres about 128 * (2 * 16 + 2) =
        // 4352.
        x = spread(centres_generator) * 4.0f;
    }
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
    std::vector<float> data(rows * dimension);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* c = centre.data() + pick(generator) * dimension;
        for (int i = 0; i < dimension; ++i) {
            data[r * dimension + i] = c[i] + spread(generator);
        }
    }
    return data;
}

// Calls f once for each index below n, in no fixed order and from several threads at once, so f
// must tolerate concurrent calls.
template <typename F>
void parallel(std::size_t n, unsigned threads, F&& f)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // fetch_add returns the old value, so no two workers get the same index. Each worker
            // stops at its first index past the end: with n = 3 and two threads the counter
            // finishes at 5.
            for (std::size_t i; (i = next.fetch_add(1)) < n;) {
                f(i);
            }
        });
    }
    // The workers refer to the counter and f on this stack frame, so they must finish before it
    // returns.
    for (auto& w : workers) {
        w.join();
    }
}

// Returns k row numbers per query, nearest first. At least k rows must pass the predicate, because
// the sort and the copy both take k entries; a null predicate admits every row.
std::vector<std::vector<std::int64_t>> exact(const std::vector<float>& data, const std::vector<float>& queries,
                                             unsigned threads, bool (*allowed)(std::int64_t) = nullptr)
{
    const std::size_t rows = data.size() / dimension, count = queries.size() / dimension;
    std::vector<std::vector<std::int64_t>> truth(count);
    // The outer vector is sized beforehand and each call touches only its own truth[q], so no lock
    // is needed.
    parallel(count, threads, [&](std::size_t q) {
        std::vector<std::pair<double, std::int64_t>> scored;
        scored.reserve(rows);
        const float* query = queries.data() + q * dimension;
        for (std::size_t r = 0; r < rows; ++r) {
            if (allowed && !allowed(static_cast<std::int64_t>(r))) {
                continue;
            }
            // The square root is left out, as it would not change the order.
            double sum = 0;
            for (int i = 0; i < dimension; ++i) {
                const double d = double{data[r * dimension + i]} - query[i];
                sum += d * d;
            }
            scored.emplace_back(sum, static_cast<std::int64_t>(r));
        }
        // Pairs compare by distance, then by row number, so equal distances go to the lower row.
        std::partial_sort(scored.begin(), scored.begin() + k, scored.end());
        for (int i = 0; i < k; ++i) {
            truth[q].push_back(scored[i].second);
        }
    });
    return truth;
}

// Takes the heap by value because reading it means popping it empty. Order within the heap doesn't
// matter: 9 of 10 expected rows give 0.9, and an empty heap gives 0.
template <typename Heap>
double recall_of(Heap heap, const std::vector<std::int64_t>& truth)
{
    const std::set<std::int64_t> expected(truth.begin(), truth.end());
    std::size_t hits = 0;
    while (!heap.empty()) {
        hits += expected.count(static_cast<std::int64_t>(heap.top().second));
        heap.pop();
    }
    return static_cast<double>(hits) / static_cast<double>(truth.size());
}

struct point {
    double recall, qps;
};

// One thread, every query; the two searches take turns, five passes each,
// and each keeps its best pass, so that load from elsewhere on the machine
// hits both alike.
template <typename A, typename B>
std::pair<point, point> measure(const std::vector<float>& queries, const std::vector<std::vector<std::int64_t>>& truth,
                                A&& a, B&& b)
{
    const std::size_t count = queries.size() / dimension;
    const auto pass = [&](auto& search, double& recall, double& best) {
        double total = 0;
        const auto start = clock_type::now();
        for (std::size_t q = 0; q < count; ++q) {
            // Scoring happens inside the timed span, so its cost is part of the QPS of both
            // searches.
            total += recall_of(search(queries.data() + q * dimension), truth[q]);
        }
        const std::chrono::duration<double> took = clock_type::now() - start;
        best = std::min(best, took.count());
        recall = total / static_cast<double>(count);
    };
    double recall_a = 0, best_a = 1e30, recall_b = 0, best_b = 1e30;
    for (int round = 0; round < 5; ++round) {
        pass(a, recall_a, best_a);
        pass(b, recall_b, best_b);
    }
    return {{recall_a, static_cast<double>(count) / best_a}, {recall_b, static_cast<double>(count) / best_b}};
}

// The rows a WHERE keeps: every tenth row, for both libraries.
bool kept(std::int64_t row)
{
    return row % 10 == 3;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t query_count = 1000;
    // hardware_concurrency may return 0 when the count is unknown; the outer max then still leaves
    // one thread.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    constexpr std::uint64_t M = 16, ef_construction = 200;

    const auto data = clustered(rows, 1);
    const auto queries = clustered(query_count, 2);
    const auto truth = exact(data, queries, threads);
    std::printf("HNSW, %zu float32[%d] vectors, %zu queries, M=%llu efConstruction=%llu, build threads %u\n", rows,
                dimension, query_count, static_cast<unsigned long long>(M),
                static_cast<unsigned long long>(ef_construction), threads);

    const vdb_v3::span_data_source source(data.data(), rows, dimension);
    const auto space = vdb_v3::create_space(1, dimension);
    auto start = clock_type::now();
    vdb_v3::impl::mutable_hnsw ours(*space, source, "", rows, M, ef_construction, {threads, nullptr});
    const std::chrono::duration<double> ours_build = clock_type::now() - start;

    hnswlib::L2Space l2(dimension);
    hnswlib::HierarchicalNSW<float> theirs(&l2, rows, M, ef_construction, 100);
    // The clock starts after the hnswlib index is constructed, so this figure covers the inserts
    // alone.
    start = clock_type::now();
    // The label passed with each vector is its row number, the same id the exact search reports.
    parallel(rows, threads, [&](std::size_t r) { theirs.addPoint(data.data() + r * dimension, r); });
    const std::chrono::duration<double> theirs_build = clock_type::now() - start;

    std::printf("build time: ours %.2f s, hnswlib %.2f s (ratio %.2fx)\n", ours_build.count(), theirs_build.count(),
                ours_build.count() / theirs_build.count());
    std::printf("%6s  %14s %12s  %14s %12s  %8s\n", "ef", "ours recall@10", "ours QPS", "hnswlib recall", "hnswlib QPS",
                "QPS ratio");
    for (const std::uint64_t ef : {10u, 16u, 24u, 32u, 48u, 64u, 96u, 128u, 192u, 256u}) {
        ours.assignEf(ef);
        theirs.setEf(ef);
        const auto [a, b] = measure(
            queries, truth, [&](const float* q) { return ours.filteredSearch(q, k, nullptr); },
            [&](const float* q) { return theirs.searchKnn(q, k); });
        std::printf("%6llu  %14.4f %12.0f  %14.4f %12.0f  %7.2fx\n", static_cast<unsigned long long>(ef), a.recall,
                    a.qps, b.recall, b.qps, a.qps / b.qps);
    }

    // Filtered: a WHERE keeping 10% of the rows. The hnswlib of this system
    // has no filtered search, so only ours is measured.
    std::vector<std::int64_t> rows_kept;
    for (std::size_t r = 0; r < rows; ++r) {
        if (kept(static_cast<std::int64_t>(r))) {
            rows_kept.push_back(static_cast<std::int64_t>(r));
        }
    }
    const vdb_v3::pre_conditional_filter filter(rows_kept);
    // The truth must obey the same predicate as the filter; unfiltered neighbours would mostly be
    // rows the search may not return.
    const auto filtered_truth = exact(data, queries, threads, kept);
    std::printf("filtered to 10%% of the rows (ours only):\n");
    for (const std::uint64_t ef : {16u, 32u, 64u, 128u}) {
        ours.assignEf(ef);
        const auto [a, unused] = measure(
            queries, filtered_truth, [&](const float* q) { return ours.filteredSearch(q, k, &filter); },
            [&](const float*) { return std::priority_queue<std::pair<float, std::int64_t>>(); });
        std::printf("%6llu  %14.4f %12.0f\n", static_cast<unsigned long long>(ef), a.recall, a.qps);
    }
    return 0;
}
