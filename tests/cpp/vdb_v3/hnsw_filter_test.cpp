/*
 * Checks filters built from label lists, first alone against a std::set and then inside graph
 * searches against an exhaustive search. The search tests keep the list width (400) above the
 * number of rows, so an answer can be compared for equality instead of by recall.
 * expect_exact_filtered is the shared check. It takes row numbers plus a shift, builds the filter
 * from shifted labels and works out the expected answer from the rows, so one routine serves fresh
 * graphs, loaded ones and graphs whose stored labels were rewritten. Search width is set again
 * after each load, before the check runs.
 */
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "hnsw_test_support.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/filter.hpp"
#include "vdb_v3/hnsw.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace hnsw_test;
using vdb_v3::pre_conditional_filter;
using vdb_v3::impl::hnsw;
using vdb_v3::impl::mutable_hnsw;

constexpr int dimension = 16;
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

TEST(pre_conditional_filter, accepts_exactly_the_listed_labels)
{
    const auto every_third = [] {
        std::vector<std::int64_t> labels;
        // Steps from 1000 to 4999, which gives 1334 labels spaced closely over a short range. The
        // other cases are small lists chosen for their order, sign, repeats or distance.
        for (std::int64_t l = 1000; l < 5000; l += 3) {
            labels.push_back(l);
        }
        return labels;
    };
    const struct {
        const char* name;
        std::vector<std::int64_t> labels;
    } cases[] = {
        {"dense run", every_third()},
        {"unsorted with repeats", {9, 3, 3, 64, 63, 65, 0, 9, 127, 128}},
        {"negative labels", {-5, -1, 0, 2, -64, -65}},
        {"one label", {42}},
        {"far apart", {0, std::int64_t{1} << 40, 7}},
        {"the whole range", {int64_min, -1, 0, int64_max}},
        {"next to the largest", {int64_max - 1, int64_max, int64_max - 70}},
        {"next to the smallest", {int64_min, int64_min + 1, int64_min + 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pre_conditional_filter filter(c.labels);
        // The set sorts and drops repeats, and labels() must do the same: {9, 3, 3, 64, ...} has
        // to come back as 0, 3, 9, 63, 64, and so on.
        const std::set<std::int64_t> expected(c.labels.begin(), c.labels.end());
        EXPECT_EQ(filter.labels(), std::vector<std::int64_t>(expected.begin(), expected.end()));
        // Each listed label and its neighbours, and labels far outside.
        std::set<std::int64_t> probes{int64_min, int64_min + 1, -1, 0, 1, int64_max - 1, int64_max};
        for (const auto label : expected) {
            probes.insert(label);
            // Stepping below int64_min or above int64_max would be signed overflow, which is
            // undefined, so the end labels get a neighbour on one side only.
            if (label != int64_min) {
                probes.insert(label - 1);
            }
            if (label != int64_max) {
                probes.insert(label + 1);
            }
        }
        for (const auto label : probes) {
            // accepts and contains must agree on each probe. In the unsorted case 64 is listed and
            // 66 is not, so a probe at 66 (65 + 1) must be refused by both.
            EXPECT_EQ(filter.accepts(label), expected.count(label) == 1) << label;
            EXPECT_EQ(filter.contains(label), expected.count(label) == 1) << label;
        }
    }
    // An empty list means that nothing is accepted, which differs from passing a null filter to a
    // search, where nothing is held back.
    const pre_conditional_filter none(std::vector<std::int64_t>{});
    EXPECT_TRUE(none.empty());
    for (const auto label : {int64_min, std::int64_t{0}, int64_max}) {
        EXPECT_FALSE(none.accepts(label));
    }
}

// A graph over random rows, searched with a list longer than its elements:
// every reachable element is then visited, so the answer is the exact one.
struct graph_fixture {
    // Kept at 300 to match the literal 300 in filter_cases, expect_exact_filtered and the loads
    // below; change them together.
    static constexpr std::size_t rows = 300;
    graph_fixture()
        : data(random_rows(rows, dimension, 11))
        , source(data.data(), rows, dimension)
        , space(vdb_v3::create_space(1, dimension))
        , graph(*space, source, "", rows, 16, 100, quiet(1))
    {
        graph.assignEf(400);
    }
    // Members are initialised in this order, whatever the order of the initialiser list. The
    // source is built from a pointer into data, and the graph from the space and the source, so
    // moving a member up would use another before it exists.
    std::vector<float> data;
    vdb_v3::span_data_source source;
    std::unique_ptr<vdb_v3::space<float>> space;
    mutable_hnsw graph;
};

struct filter_case {
    const char* name;
    std::vector<std::int64_t> rows;
};

std::vector<filter_case> filter_cases()
{
    // Sparse is deliberately unsorted and includes 299, the last row, and the adjacent pair 150
    // and 151.
    std::vector<std::int64_t> tenth, sparse{2, 77, 299, 150, 151};
    for (std::int64_t r = 3; r < 300; r += 10) {
        tenth.push_back(r);
    }
    // Rows no graph holds beside the ones it holds.
    std::vector<std::int64_t> beyond{-4, 5, 6, 7, 1000000, std::int64_t{1} << 45};
    return {{"every tenth row", tenth}, {"a few rows", sparse}, {"rows beyond the graph", beyond}, {"one row", {42}}};
}

// The exact k nearest of `query` among `allowed`, each row shifted by `shift`.
std::set<std::int64_t> exact_labels(const std::vector<float>& data, const float* query, int k,
                                    const std::set<std::int64_t>& allowed, std::int64_t shift)
{
    // exact_nearest answers in row numbers while a graph answers in labels, so the shift is added
    // only after the nearest rows are chosen. With shift 5000, row 7 becomes label 5007.
    std::set<std::int64_t> labels;
    for (const auto row : exact_nearest(data, dimension, query, k, 1, &allowed)) {
        labels.insert(row + shift);
    }
    return labels;
}

// The filter still lists removed and nonexistent rows, while `allowed` leaves them out. A search
// therefore passes only if the graph itself drops them, even though the filter accepts them.
// `removed` holds row numbers without the shift, and must name the rows already removed from the
// graph.
void expect_exact_filtered(const vdb_v3::impl::ihnsw<float>& graph, const std::vector<float>& data,
                           const std::set<std::int64_t>& removed, std::int64_t shift)
{
    const auto queries = random_rows(12, dimension, 21);
    for (const auto& c : filter_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> labels;
        std::set<std::int64_t> allowed;
        for (const auto row : c.rows) {
            labels.push_back(row + shift);
            if (row >= 0 && row < 300 && !removed.count(row)) {
                allowed.insert(row);
            }
        }
        const pre_conditional_filter filter(labels);
        for (std::size_t q = 0; q < 12; ++q) {
            SCOPED_TRACE(q);
            const float* query = queries.data() + q * dimension;
            const auto found = labels_of(graph.filteredSearch(query, 10, &filter));
            // Compared as sets, since the order of the answer is not under test here. The size
            // check that follows catches a label returned twice, which the set would hide.
            EXPECT_EQ(std::set<std::int64_t>(found.begin(), found.end()),
                      exact_labels(data, query, 10, allowed, shift));
            // When fewer than ten rows are allowed, all of them must come back. With an empty
            // `allowed` the expected size is 0.
            EXPECT_EQ(found.size(), std::min<std::size_t>(10, allowed.size()));
        }
    }
}

TEST(hnsw_filtered_search, equals_exact_search_among_the_allowed_rows)
{
    graph_fixture f;
    expect_exact_filtered(f.graph, f.data, {}, 0);
}

TEST(hnsw_filtered_search, equals_exact_search_with_removed_rows)
{
    graph_fixture f;
    // None of these three is a multiple of 7, so the loop adds no row twice. Removal reaches each
    // filter case: 3 and 13 are in the tenth-row list, 77 and 150 among the few rows, 7 among the
    // rows beyond the graph, and 42 is the whole one-row list, whose searches must then find
    // nothing.
    std::vector<std::uint64_t> removed_rows{3, 13, 150};
    for (std::uint64_t r = 0; r < 300; r += 7) {
        removed_rows.push_back(r);
    }
    f.graph.removePoints(removed_rows);
    const std::set<std::int64_t> removed(removed_rows.begin(), removed_rows.end());
    expect_exact_filtered(f.graph, f.data, removed, 0);

    // The stored graph searches alike, read-only and made mutable again.
    const auto bytes = std::make_shared<const std::string>(bytes_of(f.graph));
    const auto buffer = base::read_buffer::of_string(bytes);
    hnsw<float> loaded(buffer, *f.space, f.source, 300);
    // The search width is a setting of the graph object, so each loaded graph gets it anew;
    // without a list longer than the 300 rows the comparison with the exact answer would not be
    // justified.
    loaded.assignEf(400);
    expect_exact_filtered(loaded, f.data, removed, 0);
    const auto again = vdb_v3::impl::mutable_from_buffer({buffer.data(), buffer.size()}, *f.space, f.source);
    again->assignEf(400);
    expect_exact_filtered(*again, f.data, removed, 0);
}

// A stored graph whose labels are not its ids: filters and results speak of
// the stored labels.
TEST(hnsw_filtered_search, stored_labels_other_than_ids_are_filtered_by_label)
{
    graph_fixture f;
    f.graph.removePoints({5, 6, 151});
    auto bytes = bytes_of(f.graph);
    // Records follow an 88-byte header, one per id. For this graph a record is 140 bytes with the
    // label at 132, so the label of id 7 starts at 88 + 7 * 140 + 132 = 1200.
    const std::size_t header = 88, record = f.graph.geometry().record_size, at = f.graph.geometry().label_position;
    constexpr std::int64_t shift = 5000;
    for (std::size_t id = 0; id < 300; ++id) {
        const std::int64_t label = static_cast<std::int64_t>(id) + shift;
        // Copied bytewise because a label need not be aligned: that of id 0 starts at byte 220,
        // which is not a multiple of 8.
        std::memcpy(bytes.data() + header + id * record + at, &label, sizeof label);
    }
    const auto shared = std::make_shared<const std::string>(std::move(bytes));
    const auto buffer = base::read_buffer::of_string(shared);
    hnsw<float> loaded(buffer, *f.space, f.source, 300);
    loaded.assignEf(400);
    EXPECT_EQ(loaded.getLabel(7), 7 + shift);
    // Rows 5, 6 and 151 were removed before the labels were rewritten. Their marks are kept apart
    // from the label bytes, so they must still hold under labels 5005, 5006 and 5151.
    expect_exact_filtered(loaded, f.data, {5, 6, 151}, shift);
    const auto again = vdb_v3::impl::mutable_from_buffer({buffer.data(), buffer.size()}, *f.space, f.source);
    again->assignEf(400);
    expect_exact_filtered(*again, f.data, {5, 6, 151}, shift);

    // A filter over the ids instead of the labels matches nothing.
    std::vector<std::int64_t> ids;
    // Ids run from 0 to 299 and the stored labels from 5000 to 5299, so the two ranges do not meet
    // and a hit could only come from filtering by id.
    for (std::int64_t id = 0; id < 300; ++id) {
        ids.push_back(id);
    }
    const pre_conditional_filter by_id(ids);
    EXPECT_TRUE(loaded.filteredSearch(f.data.data(), 10, &by_id).empty());
}

// Neighbour lists of every length are scored alike whatever their length
// modulo four: an unfiltered search with a list longer than the elements is
// exact, for each metric whose kernels come four at a time and for cosine.
TEST(hnsw_filtered_search, unfiltered_search_with_a_long_list_is_exact)
{
    for (const int metric : {1, 3}) {
        // Level 0 holds up to 2 * M links and the levels above up to M. The caps are thus 6 and 3,
        // 10 and 5, 32 and 16, which leave every remainder from 0 to 3 when divided by four.
        for (const std::uint64_t M : {3u, 5u, 16u}) {
            SCOPED_TRACE(testing::Message() << "metric " << metric << " M " << M);
            const auto data = random_rows(200, dimension, 31);
            const vdb_v3::span_data_source source(data.data(), 200, dimension);
            const auto space = vdb_v3::create_space(metric, dimension);
            mutable_hnsw graph(*space, source, "", 200, M, 200, quiet(1));
            graph.assignEf(400);
            const auto queries = random_rows(10, dimension, 32);
            for (std::size_t q = 0; q < 10; ++q) {
                const float* query = queries.data() + q * dimension;
                const auto found = labels_of(graph.filteredSearch(query, 10, nullptr));
                const auto expected = exact_nearest(data, dimension, query, 10, metric);
                EXPECT_EQ(std::set<std::int64_t>(found.begin(), found.end()),
                          std::set<std::int64_t>(expected.begin(), expected.end()));
                // Each distance is the space's own distance of that row.
                auto heap = graph.filteredSearch(query, 10, nullptr);
                for (; !heap.empty(); heap.pop()) {
                    // Compared without a tolerance, so distances computed in groups must equal the
                    // single-pair function exactly. The label doubles as the row number here,
                    // which lets it index data directly.
                    EXPECT_EQ(heap.top().first, space->distance_function()(
                                                    query, data.data() + heap.top().second * dimension, dimension));
                }
            }
        }
    }
}

} // namespace
