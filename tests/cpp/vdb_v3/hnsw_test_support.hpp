/*
 * Builds the inputs and reference answers that HNSW tests compare against. Seeded random rows feed
 * both a graph and a brute-force search, and the result heap a graph returns is unwound into a
 * label list that can be compared with the brute-force one. The remaining helpers score partial
 * agreement, capture a graph's written form as a string, and make build options. The functions
 * keep no state between calls.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vdb_v3/ihnsw.hpp"
#include "vdb_v3/mutable_hnsw.hpp"

namespace hnsw_test {

inline std::vector<float> random_rows(std::size_t rows, int dimension, unsigned seed)
{
    // The seed alone fixes the sequence, so equal arguments give equal rows within one build and a
    // failing case can be repeated.
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> data(rows * static_cast<std::size_t>(dimension));
    for (auto& x : data) {
        x = value(generator);
    }
    return data;
}

// The k nearest rows by a plain double-precision metric, independent of the
// kernels: 1 squared L2, 3 one minus cosine.
inline std::vector<std::int64_t> exact_nearest(const std::vector<float>& rows, int dimension, const float* query, int k,
                                               int metric, const std::set<std::int64_t>* allowed = nullptr)
{
    std::vector<std::pair<double, std::int64_t>> scored;
    const std::size_t count = rows.size() / static_cast<std::size_t>(dimension);
    for (std::size_t r = 0; r < count; ++r) {
        // A null set means no restriction, whereas an empty set excludes every row and yields an
        // empty list.
        if (allowed && !allowed->count(static_cast<std::int64_t>(r))) {
            continue;
        }
        const float* row = rows.data() + r * static_cast<std::size_t>(dimension);
        double l2 = 0, dot = 0, nr = 0, nq = 0;
        for (int i = 0; i < dimension; ++i) {
            l2 += (double{row[i]} - query[i]) * (double{row[i]} - query[i]);
            dot += double{row[i]} * query[i];
            nr += double{row[i]} * row[i];
            nq += double{query[i]} * query[i];
        }
        scored.emplace_back(metric == 1 ? l2 : 1.0 - dot / std::sqrt(nr) / std::sqrt(nq), static_cast<std::int64_t>(r));
    }
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(k), scored.size());
    // Pairs compare by distance first and row number second, so of two equally distant rows the
    // lower one comes first.
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end());
    std::vector<std::int64_t> labels;
    for (std::size_t i = 0; i < n; ++i) {
        labels.push_back(scored[i].second);
    }
    return labels;
}

// The labels of a result heap, nearest first.
inline std::vector<std::int64_t> labels_of(vdb_v3::impl::result_heap heap)
{
    std::vector<std::int64_t> labels;
    while (!heap.empty()) {
        labels.push_back(heap.top().second);
        heap.pop();
    }
    // The heap pops its farthest entry first, so the collected order has to be turned round.
    std::reverse(labels.begin(), labels.end());
    return labels;
}

inline double overlap(const std::vector<std::int64_t>& found, const std::vector<std::int64_t>& expected)
{
    // With nothing to find, the result counts as complete, which also avoids dividing by zero.
    if (expected.empty()) {
        return 1.0;
    }
    const std::set<std::int64_t> truth(expected.begin(), expected.end());
    std::size_t hits = 0;
    for (const auto label : found) {
        hits += truth.count(label);
    }
    return static_cast<double>(hits) / static_cast<double>(expected.size());
}

inline std::string bytes_of(const vdb_v3::impl::ihnsw<float>& graph)
{
    std::ostringstream out;
    graph.writeGraph(out);
    return out.str();
}

inline vdb_v3::impl::hnsw_build_options quiet(std::uint64_t threads = 4)
{
    return {threads, nullptr};
}

} // namespace hnsw_test
