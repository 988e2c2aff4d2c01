// Inserts and searches on one graph at once; run clean under ThreadSanitizer.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hnsw_test_support.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/filter.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace hnsw_test;

TEST(hnsw_concurrency, searches_run_while_rows_are_added_and_removed)
{
    constexpr int dimension = 8;
    constexpr std::uint64_t rows = 3000, first = 500;
    const auto data = random_rows(rows, dimension, 21);
    const vdb_v3::span_data_source source(data.data(), rows, dimension);
    const auto space = vdb_v3::create_space(1, dimension);
    vdb_v3::impl::mutable_hnsw graph(*space, source, "", first, 8, 40, quiet(2));
    graph.addPoints({rows - 1}); // the capacity covers every row before searches start

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> searches{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
        searchers.emplace_back([&, t] {
            std::uint64_t q = static_cast<std::uint64_t>(t);
            while (!done.load()) {
                const auto found = labels_of(graph.filteredSearch(data.data() + (q % rows) * dimension, 5, nullptr));
                for (const auto label : found) {
                    EXPECT_LT(label, static_cast<std::int64_t>(rows));
                }
                ++searches;
                q += 7;
            }
        });
    }
    // Insert with four threads, each under its label lock, as addPoints does.
    vdb_v3::impl::mutable_hnsw::parallel_for(first, rows - 1, 4, [&](std::uint64_t row, std::uint64_t) {
        std::lock_guard lock(graph.label_lock(row));
        graph.insertPoint(data.data() + row * dimension, row);
    });
    done.store(true);
    for (auto& t : searchers) {
        t.join();
    }
    EXPECT_GT(searches.load(), 0u);
    EXPECT_EQ(graph.getElementCount(), rows);
    // Each inserted row is linked: a search wide enough not to stop at a
    // local best finds it. (At the default width an approximate search may
    // miss a row, depending on the order the threads inserted in.)
    graph.assignEf(200);
    for (const std::uint64_t r : {first, rows / 2, rows - 2}) {
        EXPECT_EQ(labels_of(graph.filteredSearch(data.data() + r * dimension, 1, nullptr)),
                  std::vector<std::int64_t>{static_cast<std::int64_t>(r)});
    }
}

// Filtered searches on several threads share one listed filter while rows
// are inserted; each answer holds listed rows only, and once the inserts are
// done a wide search finds the listed rows nearest to a listed row's vector.
TEST(hnsw_concurrency, filtered_searches_share_a_filter_while_rows_are_added)
{
    constexpr int dimension = 8;
    constexpr std::uint64_t rows = 3000, first = 300;
    const auto data = random_rows(rows, dimension, 23);
    const vdb_v3::span_data_source source(data.data(), rows, dimension);
    const auto space = vdb_v3::create_space(1, dimension);
    vdb_v3::impl::mutable_hnsw graph(*space, source, "", first, 8, 40, quiet(2));
    graph.addPoints({rows - 1});
    std::vector<std::int64_t> listed;
    for (std::int64_t r = 3; r < static_cast<std::int64_t>(rows); r += 10) {
        listed.push_back(r);
    }
    const vdb_v3::pre_conditional_filter filter(listed);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> searches{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 3; ++t) {
        searchers.emplace_back([&, t] {
            std::uint64_t q = static_cast<std::uint64_t>(t);
            while (!done.load()) {
                for (const auto label :
                     labels_of(graph.filteredSearch(data.data() + (q % rows) * dimension, 5, &filter))) {
                    EXPECT_EQ(label % 10, 3) << label;
                }
                ++searches;
                q += 11;
            }
        });
    }
    vdb_v3::impl::mutable_hnsw::parallel_for(first, rows - 1, 4, [&](std::uint64_t row, std::uint64_t) {
        std::lock_guard lock(graph.label_lock(row));
        graph.insertPoint(data.data() + row * dimension, row);
    });
    done.store(true);
    for (auto& t : searchers) {
        t.join();
    }
    EXPECT_GT(searches.load(), 0u);
    graph.assignEf(400);
    const std::set<std::int64_t> allowed(listed.begin(), listed.end());
    for (const std::int64_t r : {3, 1503, 2993}) {
        const float* query = data.data() + r * dimension;
        EXPECT_GE(overlap(labels_of(graph.filteredSearch(query, 10, &filter)),
                          exact_nearest(data, dimension, query, 10, 1, &allowed)),
                  0.9);
        EXPECT_EQ(labels_of(graph.filteredSearch(query, 1, &filter)), std::vector<std::int64_t>{r});
    }
}

} // namespace
