/*
 * Tests a graph through its whole life: building, searching, removing and adding rows, writing to
 * bytes and loading back. Search quality is measured as mean overlap with an exhaustive search
 * over the same rows, while limits, labels, capacities and error messages are checked exactly. The
 * layout tests fix the byte format by reading fields at literal offsets, then load those bytes in
 * read-only and mutable form and compare the results with the graph that wrote them. Most tests
 * start from the fixture, whose random rows serve as the graph's vectors and often as queries too,
 * since a stored row should find itself first.
 */
#include <cstring>
#include <set>
#include <span>
#include <sstream>

#include <gtest/gtest.h>

#include "distance/exceptions.hpp"
#include "hnsw_test_support.hpp"
#include "vdb_v3/data_source.hpp"
#include "vdb_v3/hnsw.hpp"
#include "vdb_v3/mutable_hnsw.hpp"
#include "vdb_v3/space.hpp"

namespace {

using namespace hnsw_test;
using vdb_v3::impl::hnsw;
using vdb_v3::impl::mutable_hnsw;

constexpr int dimension = 16;

// Holds what a graph is built from but not the graph, since the tests need different row counts, M
// values and removals. Members are initialised in declaration order and source is built from a
// pointer into data, so data has to come first. A fixture must outlive the graphs made from it.
struct fixture {
    explicit fixture(std::size_t rows, int metric = 1, unsigned seed = 7)
        : data(random_rows(rows, dimension, seed))
        , source(data.data(), rows, dimension)
        , space(vdb_v3::create_space(metric, dimension))
    {
    }
    std::vector<float> data;
    vdb_v3::span_data_source source;
    std::unique_ptr<vdb_v3::space<float>> space;
    const float* row(std::size_t r) const { return data.data() + r * dimension; }
};

// Averages the overlap between the graph's answer and the exact one over all queries. `filter`
// restricts the graph and `allowed` restricts the exact search, so both must describe the same
// rows or both be null. `queries` must hold at least one vector, because the sum is divided by
// their number.
double mean_recall(const vdb_v3::impl::ihnsw<float>& graph, const std::vector<float>& data,
                   const std::vector<float>& queries, int k, int metric,
                   const vdb_v3::filter_function* filter = nullptr, const std::set<std::int64_t>* allowed = nullptr)
{
    double total = 0;
    const std::size_t count = queries.size() / dimension;
    for (std::size_t q = 0; q < count; ++q) {
        const float* query = queries.data() + q * dimension;
        total += overlap(labels_of(graph.filteredSearch(query, k, filter)),
                         exact_nearest(data, dimension, query, k, metric, allowed));
    }
    return total / static_cast<double>(count);
}

TEST(hnsw_graph, search_finds_the_exact_nearest_rows)
{
    for (const int metric : {1, 3}) {
        // A build with four threads links rows in a varying order, so the graph differs between
        // runs; the recall bound has to hold for that too, and not just for one fixed graph.
        for (const std::uint64_t threads : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "metric " << metric << " threads " << threads);
            fixture f(2000, metric);
            mutable_hnsw graph(*f.space, f.source, "", 2000, 16, 100, quiet(threads));
            graph.assignEf(64);
            EXPECT_EQ(graph.getElementCount(), 2000u);
            const auto queries = random_rows(50, dimension, 99);
            // The width of 64 is far below 2000 rows, so the search is approximate and gets a
            // bound. The overlaps of the 50 queries must sum to at least 47.5.
            EXPECT_GE(mean_recall(graph, f.data, queries, 10, metric), 0.95);
            // Each label once, farthest on top.
            auto heap = graph.filteredSearch(queries.data(), 10, nullptr);
            std::set<std::int64_t> seen;
            // Starts at the largest float so that the first popped distance passes; after that
            // each one may equal the one before but not exceed it.
            float previous = std::numeric_limits<float>::max();
            while (!heap.empty()) {
                EXPECT_LE(heap.top().first, previous);
                previous = heap.top().first;
                // insert reports false in `second` for a label already present, which turns a
                // repeated result into a failure.
                EXPECT_TRUE(seen.insert(heap.top().second).second);
                heap.pop();
            }
            EXPECT_EQ(seen.size(), 10u);
        }
    }
}

TEST(hnsw_graph, links_stay_within_their_caps)
{
    fixture f(1500);
    mutable_hnsw graph(*f.space, f.source, "", 1500, 8, 50, quiet());
    for (std::uint32_t id = 0; id < 1500; ++id) {
        // Built with M = 8, so level 0 may hold 2 * 8 = 16 links and each higher level 8. An
        // element whose top level is 0 skips the inner loop.
        EXPECT_LE(graph.linkCount(graph.linkList(id, 0)), 16);
        for (int level = 1; level <= graph.level_of(id); ++level) {
            EXPECT_LE(graph.linkCount(graph.linkList(id, level)), 8);
        }
        // Rows added from the start get ids equal to their labels; other tests rely on this when
        // they use a label as a row index.
        EXPECT_EQ(graph.getLabel(id), id);
    }
}

TEST(hnsw_graph, filtered_search_returns_only_allowed_rows)
{
    fixture f(3000);
    mutable_hnsw graph(*f.space, f.source, "", 3000, 16, 100, quiet());
    graph.assignEf(64);
    const auto queries = random_rows(30, dimension, 5);
    const struct {
        const char* name;
        std::vector<std::int64_t> rows;
    } cases[] = {
        {"every tenth row",
         [] {
             std::vector<std::int64_t> rows;
             for (std::int64_t r = 0; r < 3000; r += 10) {
                 rows.push_back(r);
             }
             return rows;
         }()},
        {"a few rows", {5, 17, 2999, 1024}},
        {"one row", {42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vdb_v3::pre_conditional_filter filter(c.rows);
        const std::set<std::int64_t> allowed(c.rows.begin(), c.rows.end());
        for (std::size_t q = 0; q < 30; ++q) {
            // Membership is strict for every result, whereas recall below is only bounded: a
            // search may miss an allowed row but must not return another one.
            for (const auto label : labels_of(graph.filteredSearch(queries.data() + q * dimension, 10, &filter))) {
                EXPECT_TRUE(allowed.count(label)) << label;
            }
        }
        EXPECT_GE(mean_recall(graph, f.data, queries, 10, 1, &filter, &allowed), 0.9);
    }
    // A filter that accepts nothing returns nothing.
    const vdb_v3::pre_conditional_filter none(std::vector<std::int64_t>{});
    // A null filter means no restriction, so an empty filter must not be taken for a missing one.
    EXPECT_TRUE(graph.filteredSearch(queries.data(), 10, &none).empty());
}

TEST(hnsw_graph, edge_cases_of_search)
{
    fixture f(50);
    // With no elements there is no entry point to start from, and the search must return an empty
    // heap.
    mutable_hnsw empty(*f.space, f.source, "", 0, 16, 100, quiet());
    EXPECT_TRUE(empty.filteredSearch(f.row(0), 10, nullptr).empty());
    mutable_hnsw graph(*f.space, f.source, "", 50, 16, 100, quiet());
    // A k of zero or less asks for nothing and gives an empty answer, not an error.
    EXPECT_TRUE(graph.filteredSearch(f.row(0), 0, nullptr).empty());
    EXPECT_TRUE(graph.filteredSearch(f.row(0), -3, nullptr).empty());
    // k above ef widens the list; fewer elements than k give all of them.
    EXPECT_EQ(labels_of(graph.filteredSearch(f.row(0), 30, nullptr)).size(), 30u);
    EXPECT_EQ(labels_of(graph.filteredSearch(f.row(0), 80, nullptr)).size(), 50u);
    // The query is row 3 itself, at distance 0 from its own vector, so it must be the single
    // nearest.
    EXPECT_EQ(labels_of(graph.filteredSearch(f.row(3), 1, nullptr)), std::vector<std::int64_t>{3});
}

TEST(hnsw_graph, small_m_is_refused)
{
    fixture f(10);
    // The level factor is 1 / ln(M), as the header test shows. For M = 1 the logarithm is 0 and
    // the division has no finite result, and for M = 0 the logarithm has no finite value, so
    // neither can be used to draw levels.
    for (const std::uint64_t M : {0u, 1u}) {
        SCOPED_TRACE(M);
        EXPECT_THROW(mutable_hnsw(*f.space, f.source, "", 10, M, 100, quiet()), vdb_v3::hnsw_error);
    }
}

TEST(hnsw_graph, removed_rows_are_never_returned_and_come_back_when_added)
{
    fixture f(1000);
    mutable_hnsw graph(*f.space, f.source, "", 1000, 16, 100, quiet());
    graph.assignEf(50);
    std::vector<std::uint64_t> removed;
    // Removes 334 rows: 0, 3, and so on up to 999.
    for (std::uint64_t r = 0; r < 1000; r += 3) {
        removed.push_back(r);
    }
    graph.removePoints(removed);
    EXPECT_EQ(graph.deleted_count(), removed.size());
    const std::set<std::int64_t> gone(removed.begin(), removed.end());
    // Rows 0, 3 and 999 are removed and 500 is not. A removed row's vector is still a valid query;
    // it must yield ten other rows, so removed elements may not take up places in the answer.
    for (const std::uint64_t r : {0u, 3u, 999u, 500u}) {
        const auto found = labels_of(graph.filteredSearch(f.row(r), 10, nullptr));
        EXPECT_EQ(found.size(), 10u);
        for (const auto label : found) {
            EXPECT_FALSE(gone.count(label)) << label;
        }
    }
    // Written as try and catch because the message is checked as well as the type. FAIL is reached
    // only when nothing was thrown.
    try {
        graph.removePoints({3});
        FAIL();
    } catch (const vdb_v3::hnsw_error& error) {
        EXPECT_STREQ(error.what(), "The requested to delete element is already deleted");
    }
    // The refused call must leave the count at 334, not add to it a second time.
    EXPECT_EQ(graph.deleted_count(), removed.size());
    try {
        graph.removePoints({5000});
        FAIL();
    } catch (const vdb_v3::hnsw_error& error) {
        EXPECT_STREQ(error.what(), "Label not found");
    }
    graph.addPoints({3});
    // Adding a removed row revives its element: the deleted count drops from 334 to 333 while the
    // element count stays at 1000, since no new element is made.
    EXPECT_EQ(graph.deleted_count(), removed.size() - 1);
    EXPECT_EQ(graph.getElementCount(), 1000u);
    EXPECT_EQ(labels_of(graph.filteredSearch(f.row(3), 1, nullptr)), std::vector<std::int64_t>{3});
}

TEST(hnsw_graph, add_points_grows_capacity_to_the_largest_row)
{
    fixture f(400);
    // A graph of the first 100 rows; the source has 400.
    mutable_hnsw graph(*f.space, f.source, "", 100, 16, 100, quiet());
    // The cases run in order on one graph. Capacity becomes the largest row plus one, so 102 gives
    // 103 and 351 gives 352. Row 120 then fits already, and capacity must not shrink.
    const struct {
        std::vector<std::uint64_t> rows;
        std::uint64_t capacity;
    } cases[] = {
        {{100, 101, 102}, 103},
        {{350, 351}, 352},
        {{120}, 352},
    };
    for (const auto& c : cases) {
        graph.addPoints(c.rows);
        EXPECT_EQ(graph.getCapacity(), c.capacity);
        for (const auto r : c.rows) {
            EXPECT_EQ(labels_of(graph.filteredSearch(f.row(r), 1, nullptr)),
                      std::vector<std::int64_t>{std::int64_t(r)});
        }
    }
    // The first 100 rows plus 3, 2 and 1 added ones. Rows skipped over, such as 103 to 119, take
    // up capacity but do not count as elements.
    EXPECT_EQ(graph.getElementCount(), 106u);
    // A row without a vector fails the call before anything changes.
    EXPECT_THROW(graph.addPoints({200, 400}), vdb_v3::hnsw_error);
    // This row is beyond the source and also too large for the 32-bit ids that the graph uses.
    EXPECT_THROW(graph.addPoints({1ull << 33}), vdb_v3::hnsw_error);
    EXPECT_EQ(graph.getElementCount(), 106u);
    EXPECT_EQ(graph.getCapacity(), 352u);
}

TEST(hnsw_graph, insert_beyond_capacity_fails)
{
    fixture f(20);
    mutable_hnsw graph(*f.space, f.source, "", 10, 4, 20, quiet());
    // insertPoint expects its caller to hold the label's lock, as addPoints does. Unlike addPoints
    // it does not grow the graph, so label 15 must be refused at capacity 10. The lock has to be
    // obtainable even for a label outside the capacity.
    std::lock_guard lock(graph.label_lock(15));
    try {
        graph.insertPoint(f.row(15), 15);
        FAIL();
    } catch (const vdb_v3::hnsw_error& error) {
        EXPECT_STREQ(error.what(), "Label 15 is outside the capacity 10 of the graph");
    }
}

TEST(hnsw_layout, an_empty_graph_writes_its_header_only)
{
    fixture f(1);
    mutable_hnsw graph(*f.space, f.source, "", 0, 16, 200, quiet());
    const std::string bytes = bytes_of(graph);
    ASSERT_EQ(bytes.size(), 88u);
    const auto u64 = [&](std::size_t at) {
        std::uint64_t v;
        // memcpy reads a field out of the character bytes without needing alignment or breaking
        // aliasing rules.
        std::memcpy(&v, bytes.data() + at, 8);
        return v;
    };
    const auto i32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u64(0), 0u);
    EXPECT_EQ(u64(8), 0u);
    EXPECT_EQ(u64(16), 0u);
    // With M = 16 a level-0 record is 4 bytes for the count and marks, 32 ids of 4 bytes, then an
    // 8-byte label: 4 + 128 + 8 = 140. The label therefore starts at 132.
    EXPECT_EQ(u64(24), 140u);
    EXPECT_EQ(u64(32), 132u);
    // Top level and entry point are both -1 while the graph has no element.
    EXPECT_EQ(i32(40), -1);
    EXPECT_EQ(i32(44), -1);
    EXPECT_EQ(u64(48), 16u);
    EXPECT_EQ(u64(56), 32u);
    EXPECT_EQ(u64(64), 16u);
    double factor;
    std::memcpy(&factor, bytes.data() + 72, 8);
    EXPECT_DOUBLE_EQ(factor, 1.0 / std::log(16.0));
    EXPECT_EQ(u64(80), 200u);

    // Loaded back either way it holds nothing and answers nothing.
    const auto buffer = base::read_buffer::of_string(std::make_shared<const std::string>(bytes));
    EXPECT_TRUE(hnsw<float>(buffer, *f.space, f.source, 1).filteredSearch(f.row(0), 3, nullptr).empty());
    const auto again = mutable_hnsw::from_buffer({buffer.data(), buffer.size()}, *f.space, f.source, quiet(1));
    EXPECT_TRUE(again->filteredSearch(f.row(0), 3, nullptr).empty());
    // Bytes 0 to 15 hold the first field and the capacity and are left out of the comparison. From
    // the element count at byte 16 onwards the header must survive the round trip.
    EXPECT_EQ(bytes_of(*again).substr(16), bytes.substr(16));
}

TEST(hnsw_layout, the_written_bytes_hold_each_element_record_and_upper_lists)
{
    fixture f(300);
    mutable_hnsw graph(*f.space, f.source, "", 300, 16, 100, quiet());
    graph.removePoints({7});
    const std::string bytes = bytes_of(graph);
    // The header and the level-0 records of all elements come first: 88 + 300 * 140 = 42088 bytes.
    std::size_t expected = 88 + 300 * 140;
    for (std::uint32_t id = 0; id < 300; ++id) {
        // Each element then has a 4-byte field and one 68-byte list per level above 0, that is 4
        // bytes plus 16 ids of 4. An element with top level 2 adds 4 + 2 * 68 = 140 bytes.
        expected += 4 + static_cast<std::size_t>(graph.level_of(id)) * 68;
    }
    ASSERT_EQ(bytes.size(), expected);
    // The first element, the removed one and the last, so that a wrong stride between records
    // would show.
    for (std::uint32_t id : {0u, 7u, 299u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(std::memcmp(bytes.data() + 88 + id * 140, graph.level0Record(id), 140), 0);
        std::int64_t label;
        std::memcpy(&label, bytes.data() + 88 + id * 140 + 132, 8);
        EXPECT_EQ(label, id);
        // The lowest bit of the record's third byte marks a removed element; the two bytes before
        // it hold the link count. Only id 7 was removed.
        EXPECT_EQ((bytes[88 + id * 140 + 2] & 1) != 0, id == 7);
    }
}

TEST(hnsw_layout, a_loaded_graph_searches_like_the_written_one)
{
    fixture f(1500);
    mutable_hnsw graph(*f.space, f.source, "", 1500, 16, 100, quiet());
    graph.removePoints({1, 2, 3});
    const auto bytes = std::make_shared<const std::string>(bytes_of(graph));
    const auto buffer = base::read_buffer::of_string(bytes);
    const hnsw<float> loaded(buffer, *f.space, f.source, 1500);
    EXPECT_EQ(loaded.getElementCount(), 1500u);
    EXPECT_EQ(loaded.getCapacity(), 1500u);
    EXPECT_TRUE(loaded.isDeleted(2));
    EXPECT_FALSE(loaded.isDeleted(4));
    const auto queries = random_rows(20, dimension, 3);
    for (std::size_t q = 0; q < 20; ++q) {
        const float* query = queries.data() + q * dimension;
        // Compared as vectors, so the order must match as well: both forms have to walk the same
        // links in the same way.
        EXPECT_EQ(labels_of(loaded.filteredSearch(query, 10, nullptr)),
                  labels_of(graph.filteredSearch(query, 10, nullptr)));
    }
    // The read-only form is never written.
    std::ostringstream out;
    EXPECT_THROW(loaded.writeGraph(out), vdb_v3::exception);

    // Fewer rows than elements keep the stored capacity.
    const vdb_v3::span_data_source short_source(f.data.data(), 1000, dimension);
    // Capacity is the larger of the stored value and the row count given: 1000 rows leave it at
    // 1500, and 4000 raise it to 4000.
    EXPECT_EQ(hnsw<float>(buffer, *f.space, short_source, 1000).getCapacity(), 1500u);
    EXPECT_EQ(hnsw<float>(buffer, *f.space, f.source, 4000).getCapacity(), 4000u);

    // Made mutable again it writes the same bytes and keeps its marks.
    const auto again = vdb_v3::impl::mutable_from_buffer({buffer.data(), buffer.size()}, *f.space, f.source);
    EXPECT_EQ(again->deleted_count(), 3u);
    EXPECT_EQ(bytes_of(*again), *bytes);
    // Marks read from the bytes must be usable, not just countable: row 2 can be revived after a
    // load, which takes the count from 3 to 2.
    again->addPoints({2});
    EXPECT_EQ(again->deleted_count(), 2u);
    EXPECT_FALSE(again->isDeleted(2));
}

TEST(hnsw_layout, rows_added_out_of_order_survive_a_write_and_load)
{
    fixture f(200);
    mutable_hnsw graph(*f.space, f.source, "", 50, 8, 50, quiet());
    // Labels 0 to 49 are present, then 120 and 180, which makes 52 elements with gaps between
    // them. The gaps are written too, so a loader must tell them from real elements.
    graph.addPoints({120, 180});
    const auto bytes = std::make_shared<const std::string>(bytes_of(graph));
    const hnsw<float> loaded(base::read_buffer::of_string(bytes), *f.space, f.source, 200);
    EXPECT_EQ(labels_of(loaded.filteredSearch(f.row(180), 1, nullptr)), std::vector<std::int64_t>{180});
    EXPECT_EQ(labels_of(loaded.filteredSearch(f.row(120), 1, nullptr)), std::vector<std::int64_t>{120});
    // Ids that hold no element are never returned.
    for (const auto label : labels_of(loaded.filteredSearch(f.row(100), 60, nullptr))) {
        EXPECT_TRUE(label < 50 || label == 120 || label == 180) << label;
    }
}

TEST(elapsed_time_line, hours_minutes_and_seconds)
{
    const struct {
        double seconds;
        const char* line;
    } cases[] = {
        {3725.5, "Index Creation Complete in 1 hours 2 minutes 5 seconds"},
        {59, "Index Creation Complete in 59 seconds"},
        {60, "Index Creation Complete in 1 minutes 0 seconds"},
        {0.2, "Index Creation Complete in 0 seconds"},
        {-1, "Index Creation Time is Negative (invalid)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(vdb_v3::impl::elapsed_time_line(c.seconds), c.line);
    }
}

TEST(hnsw_progress, a_build_prints_its_banner_and_progress)
{
    fixture f(40);
    std::ostringstream out;
    mutable_hnsw graph(*f.space, f.source, "part", 40, 4, 20, {1, &out});
    const std::string text = out.str();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this banner.
    EXPECT_EQ(text.rfind("Creating Index with distance metrics :: L2Norm\npart 0% Complete\npart 5% Complete\n", 0),
              0u);
    // The part name precedes the stepwise percentages but not the final 100% line. The zero
    // seconds also require that building these 40 rows takes less than one second.
    EXPECT_NE(text.find("part 95% Complete\n100% Complete\nIndex Creation Complete in 0 seconds\nDONE\n"),
              std::string::npos);
}

} // namespace
