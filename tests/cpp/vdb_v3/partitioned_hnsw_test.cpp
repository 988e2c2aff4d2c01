/*
 * Tests one graph put together from several partition graphs, each built over its own slice of a
 * shared row array. A search must ask the partitions, shift their local row numbers by the
 * partition start and merge the answers, which are compared with an exact search over the whole
 * array. Filters given in dataset rows have to be translated the other way. Further tests check
 * the written byte layout and the operations the combined graph refuses.
 */
#include <cstring>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "distance/exceptions.hpp"
#include "hnsw_test_support.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/hnsw.hpp"
#include "vdb_v3/partitioned_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace hnsw_test;
using vdb_v3::impl::mutable_hnsw;
using vdb_v3::impl::partition_metadata;
using vdb_v3::impl::partitioned_hnsw;

constexpr int dimension = 8;

// Three partitions [0, 100), [100, 250), [250, 300) over one row array.
struct partitions {
    // The member initializer of metadata has already run when the body starts, so the loop can use
    // it. Sources and graphs are appended in step and therefore share an index with metadata.
    partitions() : data(random_rows(300, dimension, 4)), space(vdb_v3::create_space(1, dimension))
    {
        for (const auto& p : metadata) {
            // Each source begins at its partition's first row, so a graph numbers its rows from
            // zero: dataset row 107 is row 7 of partition "b".
            sources.push_back(std::make_unique<vdb_v3::span_data_source>(data.data() + p.start * dimension,
                                                                         p.end - p.start, dimension));
            graphs.push_back(
                std::make_shared<mutable_hnsw>(*space, *sources.back(), p.name, p.end - p.start, 8, 50, quiet(1)));
        }
    }
    // Members are destroyed in reverse order of declaration. The graphs thus go before the sources
    // and the space they were built on, and the sources go before the rows they point into.
    std::vector<float> data;
    std::unique_ptr<vdb_v3::space<float>> space;
    std::vector<partition_metadata> metadata{{"a", 0, 100}, {"b", 100, 250}, {"c", 250, 300}};
    std::vector<std::unique_ptr<vdb_v3::span_data_source>> sources;
    std::vector<std::shared_ptr<vdb_v3::impl::ihnsw<float>>> graphs;
};

TEST(partitioned_hnsw, search_merges_partitions_into_dataset_rows)
{
    partitions p;
    partitioned_hnsw<float> graph(p.graphs, p.metadata);
    graph.assignEf(100);
    // One row from each partition: 7 from "a", 107 from "b" and 299, the last row, from "c".
    for (const std::size_t row : {7u, 107u, 299u}) {
        SCOPED_TRACE(row);
        const float* query = p.data.data() + row * dimension;
        const auto found = labels_of(graph.filteredSearch(query, 5, nullptr));
        EXPECT_EQ(found, exact_nearest(p.data, dimension, query, 5, 1));
        // The query is itself a stored row at distance zero, so it must come first under its
        // dataset number and not its local one.
        EXPECT_EQ(found.front(), static_cast<std::int64_t>(row));
    }
    EXPECT_TRUE(graph.filteredSearch(p.data.data(), 0, nullptr).empty());
}

TEST(partitioned_hnsw, filters_are_split_by_partition_range)
{
    partitions p;
    partitioned_hnsw<float> graph(p.graphs, p.metadata);
    graph.assignEf(100);
    // Ranges are half open. Row 100 belongs to "b" and row 250 to "c", each as local row 0, so a
    // split that counted the end as inside would misplace both.
    const struct {
        const char* name;
        std::vector<std::int64_t> rows;
    } cases[] = {
        {"rows of the first partition only", {1, 5, 50, 99}},
        {"a row at a partition's end belongs to the next", {100, 250}},
        {"rows of every partition", {3, 120, 260, 299}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vdb_v3::pre_conditional_filter filter(c.rows);
        const std::set<std::int64_t> allowed(c.rows.begin(), c.rows.end());
        // Row 150 lies in "b" and is allowed in none of the cases. Asking for 10 rows when at most
        // four are allowed means every allowed row has to be returned.
        const float* query = p.data.data() + 150 * dimension;
        EXPECT_EQ(labels_of(graph.filteredSearch(query, 10, &filter)),
                  exact_nearest(p.data, dimension, query, 10, 1, &allowed));
    }
}

// A filter of another class is still applied, with dataset rows as labels.
class even_rows final : public vdb_v3::filter_function {
public:
    bool accepts(std::int64_t label) const override { return label % 2 == 0; }
};

TEST(partitioned_hnsw, other_filters_see_dataset_rows)
{
    partitions p;
    partitioned_hnsw<float> graph(p.graphs, p.metadata);
    graph.assignEf(100);
    const even_rows filter;
    // Only the parity of the labels is checked. The query is row 101, which the filter refuses, so
    // the nearest row of all has to be left out.
    for (const auto label : labels_of(graph.filteredSearch(p.data.data() + 101 * dimension, 20, &filter))) {
        EXPECT_EQ(label % 2, 0) << label;
    }
}

TEST(partitioned_hnsw, records_pair_each_graph_with_its_own_range)
{
    partitions p;
    // Records for "c" and "a" only, in that order: graph 0 is c's.
    std::vector<vdb_v3::impl::partition_record> records{{p.graphs[2], "c", 250, 300, {}},
                                                        {p.graphs[0], "a", 0, 100, {}}};
    // The metadata still lists all three partitions while the records cover two, so a graph's
    // position does not match its position in the metadata.
    partitioned_hnsw<float> graph(std::move(records), p.metadata);
    graph.assignEf(100);
    // Row 260 is local row 10 of "c". Taking the start from the first metadata entry instead of
    // the graph's own record would give 0 + 10 = 10.
    const auto found = labels_of(graph.filteredSearch(p.data.data() + 260 * dimension, 1, nullptr));
    EXPECT_EQ(found, std::vector<std::int64_t>{260});
    EXPECT_EQ(labels_of(graph.filteredSearch(p.data.data() + 20 * dimension, 1, nullptr)),
              std::vector<std::int64_t>{20});
}

TEST(partitioned_hnsw, writes_entries_records_and_graphs)
{
    partitions p;
    // Both readers move the offset past what they consumed, so calls must follow the order in
    // which the stream was written.
    const auto read_u64 = [](const std::string& bytes, std::size_t& at) {
        std::uint64_t v;
        std::memcpy(&v, bytes.data() + at, 8);
        at += 8;
        return v;
    };
    const auto read_entry = [&](const std::string& bytes, std::size_t& at) {
        const auto length = read_u64(bytes, at);
        partition_metadata entry{bytes.substr(at, length), 0, 0};
        at += length;
        entry.start = read_u64(bytes, at);
        entry.end = read_u64(bytes, at);
        return entry;
    };
    {
        partitioned_hnsw<float> graph(p.graphs, p.metadata);
        const std::string bytes = bytes_of(graph);
        std::size_t at = 0;
        ASSERT_EQ(read_u64(bytes, at), 3u);
        for (const auto& expected : p.metadata) {
            const auto entry = read_entry(bytes, at);
            EXPECT_EQ(entry.name, expected.name);
            EXPECT_EQ(entry.start, expected.start);
            EXPECT_EQ(entry.end, expected.end);
        }
        // No record count: the graphs follow at once.
        for (const auto& g : p.graphs) {
            const std::string own = bytes_of(*g);
            // Each graph is preceded by its byte length and must equal what the partition graph
            // writes on its own.
            ASSERT_EQ(read_u64(bytes, at), own.size());
            EXPECT_EQ(bytes.substr(at, own.size()), own);
            at += own.size();
        }
        // Ending exactly at the last byte shows that nothing follows the graphs.
        EXPECT_EQ(at, bytes.size());
    }
    {
        // Built from records, the graph writes all three metadata entries first, then the number
        // of records, their entries and only their graphs.
        std::vector<vdb_v3::impl::partition_record> records{{p.graphs[1], "b", 100, 250, {}},
                                                            {p.graphs[2], "c", 250, 300, {}}};
        partitioned_hnsw<float> graph(std::move(records), p.metadata);
        const std::string bytes = bytes_of(graph);
        std::size_t at = 0;
        ASSERT_EQ(read_u64(bytes, at), 3u);
        for (int i = 0; i < 3; ++i) {
            // The entries are read only to move the offset on to the record count.
            read_entry(bytes, at);
        }
        ASSERT_EQ(read_u64(bytes, at), 2u);
        EXPECT_EQ(read_entry(bytes, at).name, "b");
        EXPECT_EQ(read_entry(bytes, at).name, "c");
        EXPECT_EQ(read_u64(bytes, at), bytes_of(*p.graphs[1]).size());
    }
}

TEST(partitioned_hnsw, read_only_partitions_cannot_be_written_and_accessors_throw)
{
    partitions p;
    // Writing a mutable graph and opening its bytes gives a read-only graph, which can be searched
    // but not written again.
    const auto stored = std::make_shared<const std::string>(bytes_of(*p.graphs[0]));
    std::vector<std::shared_ptr<vdb_v3::impl::ihnsw<float>>> graphs{std::make_shared<vdb_v3::impl::hnsw<float>>(
        base::read_buffer::of_string(stored), *p.space, *p.sources[0], 100)};
    partitioned_hnsw<float> graph(graphs, {p.metadata[0]});
    std::ostringstream out;
    try {
        graph.writeGraph(out);
        FAIL();
    } catch (const vdb_v3::exception& error) {
        EXPECT_STREQ(error.what(), "Hnsw will not have save index.");
    }
    // The error has to come before the first byte goes out; otherwise the stream would be left
    // with a partition list and no graphs behind it.
    EXPECT_TRUE(out.str().empty());
    EXPECT_THROW(graph.getElementCount(), vdb_v3::exception);
    EXPECT_THROW(graph.getVector(0), vdb_v3::exception);
}

} // namespace
