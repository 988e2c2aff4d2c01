/*
 * Exercises hnsw_index over vectors held in memory or mapped from a file, as one graph or as
 * several partitions. The usual path is random rows, a graph serialized by graph_bytes, an index
 * opened with from_buffer or build, a search list length set through ef, and a search whose rows
 * must equal the brute-force ranking of exact. Searches finish on a background queue that the
 * fixture installs, so errors met while searching arrive through the future, whereas bad arguments
 * throw at the call. The tests on mapped files cut the file under a live index and expect an
 * exception instead of wrong rows.
 */
#include "vdb_v3/index/hnsw_index.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "base/map_file.hpp"
#include "distance/exceptions.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "support/cut_and_restore.hpp"
#include "support/temp_dir.hpp"
#include "vdb_v3/data_source.hpp"

namespace {

using vdb_v3::hnsw_index;
using vdb_v3::impl::partition_metadata;

// Eight floats make a row 32 bytes long, which the file tests rely on when they choose rows beyond
// a cut.
constexpr int dimension = 8;

std::vector<float> random_rows(std::size_t rows, unsigned seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> data(rows * dimension);
    for (auto& x : data) {
        x = value(generator);
    }
    return data;
}

// Copies the rows into storage the array owns. Tests can therefore pass a pointer into the middle
// of a larger vector to make the array of one partition, whose first row is then numbered zero.
nd::array array_of(const float* values, std::size_t rows, std::size_t width = dimension)
{
    std::string bytes(rows * width * sizeof(float), '\0');
    std::memcpy(bytes.data(), values, bytes.size());
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)),
                            icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)},
                            nd::dtype::float32);
}

// Makes a one-dimensional array. The width can differ from the index's dimension so that a test
// can build a query that must be refused.
nd::array query_of(const float* values, std::size_t width = dimension)
{
    std::string bytes(width * sizeof(float), '\0');
    std::memcpy(bytes.data(), values, bytes.size());
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)), icm::shape{static_cast<std::int64_t>(width)},
                            nd::dtype::float32);
}

// Nearest rows by a plain double-precision squared distance.
std::vector<long> exact(const std::vector<float>& data, const float* query, int k, const std::set<long>& skipped = {},
                        const std::set<long>* allowed = nullptr)
{
    std::vector<std::pair<double, long>> scored;
    for (std::size_t r = 0; r < data.size() / dimension; ++r) {
        const long row = static_cast<long>(r);
        // A skipped row stays out even if it is also allowed. A null allowed set means no
        // restriction, while an empty one leaves no rows.
        if (skipped.count(row) || (allowed && !allowed->count(row))) {
            continue;
        }
        double sum = 0;
        for (int i = 0; i < dimension; ++i) {
            // Both terms are widened to double before the subtraction, so the ranking does not
            // take on the rounding of float arithmetic.
            sum += (double{data[r * dimension + i]} - query[i]) * (double{data[r * dimension + i]} - query[i]);
        }
        scored.emplace_back(sum, row);
    }
    std::sort(scored.begin(), scored.end());
    std::vector<long> rows;
    // If fewer than k rows remain after skipping, all of them are returned, so the result can be
    // shorter than k.
    for (int i = 0; i < k && i < static_cast<int>(scored.size()); ++i) {
        rows.push_back(scored[static_cast<std::size_t>(i)].second);
    }
    return rows;
}

// Serializes a graph made with metric 1. The source spans the given number of rows but the graph
// takes in just the first built of them, so graph_bytes(data, 300, 200) leaves rows 200 to 299 for
// a test to add later. Rows are numbered from the start of data, so a later partition has to be
// given its own copy of its rows.
std::string graph_bytes(const std::vector<float>& data, std::size_t rows, std::uint64_t built)
{
    const vdb_v3::span_data_source source(data.data(), rows, dimension);
    const auto space = vdb_v3::create_space(1, dimension);
    vdb_v3::impl::mutable_hnsw graph(*space, source, "", built, 8, 60, {1, nullptr});
    std::ostringstream out;
    graph.writeGraph(out);
    return out.str();
}

// The bytes move into a shared string, so copies of the buffer can go on using them after the
// caller's string is gone.
base::read_buffer buffer_of(std::string bytes)
{
    return base::read_buffer::of_string(std::make_shared<const std::string>(std::move(bytes)));
}

class hnsw_index_test : public testing::Test {
protected:
    // Searches use the process-wide background queue, so each test runs on a fresh one and
    // TearDown restores the queue that was there before.
    void SetUp() override
    {
        previous_ = async::general_bg_queue();
        async::set_general_bg_queue(async::bg_queue(2));
    }
    void TearDown() override { async::set_general_bg_queue(previous_); }

    // Rows nearest first, with their distances.
    static std::pair<std::vector<long>, std::vector<float>> answer(vdb_v3::index& index, const float* query, int k,
                                                                   std::shared_ptr<const icm::roaring> filter = {})
    {
        // Runs one search to its end. The query is copied by query_of, so the caller's pointer
        // need not stay valid while the search runs in the background.
        auto future = async::to_std_future(index.search_knn(query_of(query), k, std::move(filter)));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const query_core::query_result result = future.get();
        std::vector<long> rows;
        std::vector<float> distances;
        const auto scores = result.scores.typed_data<float>();
        for (std::size_t i = 0; i < scores.size(); ++i) {
            rows.push_back(result.rows[static_cast<long>(i)]);
            distances.push_back(scores[i]);
        }
        // The result comes largest distance first.
        EXPECT_TRUE(std::is_sorted(distances.rbegin(), distances.rend()));
        // Both lists are turned round together, so position i still pairs a row with its distance,
        // and the rows can be compared directly with exact, which lists nearest first.
        std::reverse(rows.begin(), rows.end());
        std::reverse(distances.begin(), distances.end());
        return {rows, distances};
    }

private:
    async::queue previous_;
};

TEST_F(hnsw_index_test, an_index_opened_from_a_stored_graph_answers_nearest_rows)
{
    const auto data = random_rows(300, 1);
    const auto index =
        hnsw_index::from_buffer(array_of(data.data(), 300), buffer_of(graph_bytes(data, 300, 300)), 0, 1);
    EXPECT_EQ(index->dimensions(), dimension);
    index->set_search_params(icm::const_json::parse(R"({"ef": 100})"));
    // The first, a middle and the last row, so that both ends of the stored numbering are looked
    // up.
    for (const std::size_t row : {0u, 150u, 299u}) {
        SCOPED_TRACE(row);
        const float* query = data.data() + row * dimension;
        const auto [rows, distances] = answer(*index, query, 5);
        EXPECT_EQ(rows, exact(data, query, 5));
        // The query is a stored row, so its nearest neighbour is itself and the squared distance
        // is exactly zero.
        EXPECT_EQ(distances.front(), 0.0f);
    }
    // Asking for zero neighbours is a valid search with an empty answer, unlike a negative count,
    // which throws.
    EXPECT_TRUE(answer(*index, data.data(), 0).first.empty());
}

// The bytes of a raw array file of `rows` x `dimension` float32 values,
// laid out field by field: version 2, not dynamic, shape dtype int64, two
// extents, data dtype float32, element count, elements.
std::string raw_rows_file(const std::vector<float>& data, std::size_t rows)
{
    std::string f;
    // Appends the value's bytes as they lie in memory, so the type of each argument fixes the
    // width of its field. The explicit types below are part of the format: a plain 2 would write
    // four bytes where the number of extents needs eight.
    const auto put = [&f](const auto value) { f.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    put(std::uint32_t{2});
    put(std::uint8_t{0});
    put(std::uint8_t{8});
    put(std::uint64_t{2});
    put(static_cast<std::int64_t>(rows));
    put(std::int64_t{dimension});
    put(std::uint8_t{9});
    put(static_cast<std::uint64_t>(rows * dimension));
    // The header before this point is 4 + 1 + 1 + 8 + 8 + 8 + 1 + 8 = 39 bytes, so row r starts at
    // byte 39 + 32 * r.
    f.append(reinterpret_cast<const char*>(data.data()), rows * dimension * sizeof(float));
    return f;
}

// Vectors mapped from a cache file cut under the index: the cut pages read
// as zeros, so a search over them fails naming the file instead of ranking
// zeros as rows; the file mapped again once written back answers as before.
TEST_F(hnsw_index_test, a_search_over_mapped_vectors_cut_under_it_fails_naming_the_file)
{
    const std::size_t rows = 2000; // 64 KB of vectors: sixteen pages
    const auto data = random_rows(rows, 7);
    const test_support::temp_dir dir;
    const auto file = raw_rows_file(data, rows);
    const auto path = dir.write("vectors", file).string();
    const auto graph = graph_bytes(data, rows, rows);
    // Row 1500 starts at byte 39 + 48000 = 48039. The file has 64039 bytes and its half is 32019,
    // so this row lies past the end after each of the three cuts.
    const float* query = data.data() + 1500 * dimension;
    for (const std::size_t cut : {std::size_t{4096}, file.size() / 2, std::size_t{0}}) {
        SCOPED_TRACE(cut);
        {
            // The index lives in an inner block, so it and its mapping are released before the
            // file is written back and mapped again.
            const auto index = hnsw_index::from_buffer(nd::load_array(path, true), buffer_of(graph), 0, 1);
            index->set_search_params(icm::const_json::parse(R"({"ef": 200})"));
            // A search before the cut shows that the mapping was good, so the failure below can be
            // put down to the truncation.
            EXPECT_EQ(answer(*index, query, 5).first, exact(data, query, 5));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
            // The search is started after the cut and must still finish. The error belongs in the
            // future, not in this call.
            auto future = async::to_std_future(index->search_knn(query_of(query), 5, {}));
            ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            try {
                (void)future.get();
                ADD_FAILURE() << "a search over cut vectors answered";
            } catch (const base::mapped_file_changed& e) {
                // The message must contain the path, so that a reader can tell which cached file
                // has to be fetched or mapped again.
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
        }
        (void)dir.write("vectors", file);
        const auto again = hnsw_index::from_buffer(nd::load_array(path, true), buffer_of(graph), 0, 1);
        again->set_search_params(icm::const_json::parse(R"({"ef": 200})"));
        EXPECT_EQ(answer(*again, query, 5).first, exact(data, query, 5));
    }
}

// The stored graphs of two partitions, rows [0, 1000) and [1000, 2000).
std::vector<base::read_buffer> two_partition_graphs(const std::vector<float>& data)
{
    // Each half is copied into its own vector first, so both graphs number their rows from 0 to
    // 999. The partition's start turns them into dataset rows: row 5 of the second graph is row
    // 1005.
    return {buffer_of(graph_bytes(std::vector<float>(data.begin(), data.begin() + 1000 * dimension), 1000, 1000)),
            buffer_of(graph_bytes(std::vector<float>(data.begin() + 1000 * dimension, data.end()), 1000, 1000))};
}

// Those partitions over a mapped vectors file, each graph searching its own
// range of the mapping, as the cached vectors of an embedding column are
// partitioned.
std::shared_ptr<vdb_v3::index> partitioned_over_file(const std::string& path,
                                                     const std::vector<base::read_buffer>& stored)
{
    static const std::vector<partition_metadata> partitions{{"a", 0, 1000}, {"b", 1000, 2000}};
    const auto vectors = nd::load_array(path, true);
    // The slices have to match the partition bounds, since each graph reads its vectors by its own
    // row numbers within its slice.
    const std::vector<nd::array> slices{nd::range(vectors, 0, 1000), nd::range(vectors, 1000, 2000)};
    auto index = hnsw_index::build(slices, stored, {0, 1, 8, 60}, partitions, 2, {});
    // ef has to be set on each newly opened index, as it is not kept anywhere else between loads.
    index->set_search_params(icm::const_json::parse(R"({"ef": 200})"));
    return index;
}

// Searches on several threads over partitions of a file another thread cuts
// and writes back: a search answers the exact nearest rows or fails naming
// the file, and a failed index is dropped and the file mapped again. A wrong
// answer is excused only when a restore ran while it searched (a cut's page
// read as zeros without a fault, then written back within one tick of the
// file's clock).
TEST_F(hnsw_index_test, searches_over_partitions_of_a_file_cut_and_restored_beside_them_never_rank_zeros)
{
    const std::size_t rows = 2000;
    const auto data = random_rows(rows, 9);
    const test_support::temp_dir dir;
    const auto file = raw_rows_file(data, rows);
    const auto path = dir.write("vectors", file).string();
    const auto stored = two_partition_graphs(data);
    std::mutex mutex;
    std::shared_ptr<vdb_v3::index> shared;
    // Each attempt ends in one of these counts, and wrong is a subset of answered. The threads
    // only count, and the main thread checks the totals after joining them.
    std::atomic<int> answered{0}, failed{0}, refused{0}, wrong{0}, unexpected{0};
    {
        test_support::cut_and_restore cutter(
            path, file,
            {std::chrono::microseconds(300), std::chrono::microseconds(2000), std::chrono::microseconds(3000)});
        std::vector<std::thread> searchers;
        for (unsigned t = 0; t < 3; ++t) {
            searchers.emplace_back([&, t] {
                std::mt19937 pick(t);
                for (int i = 0; i < 120; ++i) {
                    // Read before the index is fetched or loaded, so a restore that ends at any
                    // moment of this attempt is seen by restored_since below.
                    const auto ended_before = cutter.restores_ended();
                    std::shared_ptr<vdb_v3::index> index;
                    {
                        // The lock covers just the copy of the pointer. The copy keeps the index
                        // and its mapping alive for this search even if another thread drops the
                        // shared one meanwhile.
                        const std::lock_guard lock(mutex);
                        index = shared;
                    }
                    // Loading happens outside the lock, so two threads may find no index and each
                    // map the file. That is harmless: the later one replaces shared, and the other
                    // thread finishes with the copy it holds.
                    if (!index) {
                        try {
                            index = partitioned_over_file(path, stored);
                        } catch (const base::exception&) {
                            // The file was cut when it was mapped.
                            ++refused;
                            // A refused load uses up one of the 120 attempts, so the loop ends
                            // even if the file is cut each time it is mapped.
                            continue;
                        }
                        const std::lock_guard lock(mutex);
                        shared = index;
                    }
                    // Each thread has its own generator seeded with its number, so the threads ask
                    // for different rows without sharing state.
                    const float* query = data.data() + (pick() % rows) * dimension;
                    auto future = async::to_std_future(index->search_knn(query_of(query), 5, {}));
                    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                        ++unexpected;
                        return;
                    }
                    try {
                        const auto result = future.get();
                        std::vector<long> found;
                        for (std::size_t r = 0; r < result.scores.typed_data<float>().size(); ++r) {
                            found.push_back(result.rows[static_cast<long>(r)]);
                        }
                        std::reverse(found.begin(), found.end());
                        ++answered;
                        // The order matters: exact is compared first, and a mismatch is forgiven
                        // only if the file was written back since this attempt began. A wrong
                        // answer without such a restore counts as an error.
                        if (found != exact(data, query, 5) && !cutter.restored_since(ended_before)) {
                            ++wrong;
                        }
                    } catch (const base::mapped_file_changed&) {
                        ++failed;
                        const std::lock_guard lock(mutex);
                        // Another thread may already have replaced the failed index with a fresh
                        // one. Comparing the pointers keeps this thread from throwing that newer
                        // index away.
                        if (shared == index) {
                            shared.reset();
                        }
                    } catch (...) {
                        // Other errors from the search are counted here, because an exception that
                        // leaves a thread's function ends the whole process.
                        ++unexpected;
                    }
                }
            });
        }
        for (auto& s : searchers) {
            s.join();
        }
        // Stopped after the searchers have joined, so that cuts go on for as long as searches do,
        // and none happens during the final check of the whole file.
        cutter.stop();
        EXPECT_EQ(cutter.failures(), 0);
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(answered.load(), 0);
    // Without at least one failed search the run would not have shown that a cut under a live
    // index is noticed. The counts in the message tell whether the attempts went to answers or to
    // refused loads.
    EXPECT_GT(failed.load(), 0) << answered.load() << " answers, " << refused.load() << " loads refused";
    // The file whole again answers every query exactly.
    const auto index = partitioned_over_file(path, stored);
    // Rows 999 and 1000 sit on either side of the partition border, and 0 and 1999 are the ends of
    // the dataset. A slip in a partition's offset would show at these rows.
    for (const std::size_t row : {0u, 999u, 1000u, 1999u}) {
        const float* query = data.data() + row * dimension;
        EXPECT_EQ(answer(*index, query, 5).first, exact(data, query, 5)) << row;
    }
}

TEST_F(hnsw_index_test, filters_select_rows_and_an_empty_one_selects_none)
{
    const auto data = random_rows(300, 2);
    const auto index =
        hnsw_index::from_buffer(array_of(data.data(), 300), buffer_of(graph_bytes(data, 300, 300)), 0, 1);
    index->set_search_params(icm::const_json::parse(R"({"ef": 100})"));
    auto filter = std::make_shared<icm::roaring>();
    std::set<long> allowed;
    // Allows rows 0, 7, 14 up to 294, which is 43 rows. The query is row 10, which is not among
    // them, so its own row must not come back.
    for (long r = 0; r < 300; r += 7) {
        filter->add(static_cast<std::uint64_t>(r));
        allowed.insert(r);
    }
    const float* query = data.data() + 10 * dimension;
    EXPECT_EQ(answer(*index, query, 5, filter).first, exact(data, query, 5, {}, &allowed));
    // An empty filter is different from no filter: the null default in answer leaves the search
    // unrestricted, while this one allows no row.
    EXPECT_TRUE(answer(*index, query, 5, std::make_shared<icm::roaring>()).first.empty());
}

TEST_F(hnsw_index_test, bad_queries_and_kinds_are_refused)
{
    const auto data = random_rows(50, 3);
    const auto index = hnsw_index::from_buffer(array_of(data.data(), 50), buffer_of(graph_bytes(data, 50, 50)), 0, 1);
    // These calls throw directly and no future is read, so the arguments are checked before any
    // work is queued.
    EXPECT_THROW(index->search_knn(query_of(data.data()), -1, {}), vdb_v3::exception);
    EXPECT_THROW(index->search_knn(query_of(data.data(), dimension - 1), 3, {}), vdb_v3::exception);
    // Sixteen values would make two whole vectors, yet the width has to equal the dimension
    // exactly.
    EXPECT_THROW(index->search_knn(query_of(data.data(), dimension * 2), 3, {}), vdb_v3::exception);
    try {
        // The second-last argument is the kind and the last the metric. Here kind 1 is refused
        // with a message of its own, and further down metric 4 fails with the same text as
        // create_space.
        hnsw_index::from_buffer(array_of(data.data(), 50), buffer_of(graph_bytes(data, 50, 50)), 1, 1);
        FAIL();
    } catch (const vdb_v3::invalid_operation& error) {
        EXPECT_STREQ(error.what(), "Invalid Operation: Inverted Index does not support loading from buffer.");
    }
    try {
        hnsw_index::from_buffer(array_of(data.data(), 50), buffer_of(graph_bytes(data, 50, 50)), 0, 4);
        FAIL();
    } catch (const vdb_v3::exception& error) {
        EXPECT_STREQ(error.what(), "Unknown distance type");
    }
    std::string truncated = graph_bytes(data, 50, 50);
    // Three bytes short, the graph ends in the middle of its data, and opening it must fail
    // instead of giving an index with a damaged tail.
    truncated.resize(truncated.size() - 3);
    EXPECT_THROW(hnsw_index::from_buffer(array_of(data.data(), 50), buffer_of(truncated), 0, 1), base::exception);
}

TEST_F(hnsw_index_test, rows_added_and_removed_survive_serialize_and_reopen)
{
    const auto data = random_rows(300, 4);
    // The graph holds rows 0 to 199, while the vectors array already has all 300, so the rows
    // added below have vectors to read.
    const std::string stored = graph_bytes(data, 300, 200);
    const auto index = hnsw_index::from_buffer(array_of(data.data(), 300), buffer_of(stored), 0, 1);
    std::vector<std::int64_t> added;
    for (std::int64_t r = 200; r < 300; ++r) {
        added.push_back(r);
    }
    index->add_rows(added);
    // Row 250 was added a moment ago and row 3 came with the stored graph, so removal is tried on
    // both kinds.
    index->remove_rows({250, 3});
    const std::string bytes = index->serialize();
    // Header fields other than the capacity are those stored.
    EXPECT_EQ(bytes.substr(24, 16), stored.substr(24, 16));

    const auto reopened = hnsw_index::from_buffer(array_of(data.data(), 300), buffer_of(bytes), 0, 1);
    // The added rows are inserted by several threads, so the graph differs
    // from run to run; a search list longer than the rows visits every row
    // the graph reaches, which makes the answer exact whatever the graph.
    reopened->set_search_params(icm::const_json::parse(R"({"ef": 400})"));
    // Rows 250 and 3 are gone, so queries equal to them must return other rows, while row 260 was
    // added and must find itself. exact is given the same two rows to skip.
    for (const std::size_t row : {250u, 260u, 3u}) {
        SCOPED_TRACE(row);
        const float* query = data.data() + row * dimension;
        EXPECT_EQ(answer(*reopened, query, 5).first, exact(data, query, 5, {250, 3}));
    }
}

// Rows added to or removed from graphs over a mapped vectors file: links are
// placed and mended by distances read from the mapping, so once the file is
// cut under it the change fails naming the file (and the index is not to be
// written out), whether the graph is whole or a partition over a range of
// the mapping; with the file as it was, the change holds.
TEST_F(hnsw_index_test, rows_added_or_removed_over_a_cut_mapping_fail_naming_the_file)
{
    // 39 + 1200 * 32 = 38439 bytes, a little over nine pages of 4096.
    const std::size_t rows = 1200; // ten pages of vectors
    const auto data = random_rows(rows, 10);
    const test_support::temp_dir dir;
    const auto file = raw_rows_file(data, rows);
    const auto path = dir.write("vectors", file).string();
    std::vector<std::int64_t> last_rows;
    for (std::int64_t r = 1100; r < 1200; ++r) {
        last_rows.push_back(r);
    }
    // One graph already holds all 1200 rows and serves the removal case. The other stops at row
    // 1099, so that last_rows, 1100 to 1199, are new to it.
    const auto whole_graph = buffer_of(graph_bytes(data, rows, rows));
    const auto first_graph = buffer_of(graph_bytes(data, rows, 1100));
    // Opens partition a with its stored graph of 1100 rows and names further rows for it. They are
    // not inserted until add_rows is called, which lets a test cut the file between opening and
    // inserting.
    const auto partition = [&](std::vector<std::int64_t> changed) {
        const auto vectors = nd::load_array(path, true);
        return hnsw_index::build({nd::range(vectors, 0, rows)}, {first_graph}, {0, 1, 8, 60}, {{"a", 0, 1100}}, 1,
                                 {{"a", std::move(changed)}});
    };
    // Opening and changing are separate steps so that the same case can run twice, once on the
    // whole file and once with the file cut between the two.
    struct change_case {
        const char* name;
        std::function<std::shared_ptr<vdb_v3::index>()> open;
        std::function<void(vdb_v3::index&)> change;
        // A row the change adds (found as its own nearest) or removes.
        std::size_t row;
        bool added;
    };
    const std::vector<change_case> cases{
        {"rows added to one graph",
         [&] { return hnsw_index::from_buffer(nd::load_array(path, true), first_graph, 0, 1); },
         [&](vdb_v3::index& index) { index.add_rows(last_rows); }, 1150, true},
        {"rows removed from one graph",
         [&] { return hnsw_index::from_buffer(nd::load_array(path, true), whole_graph, 0, 1); },
         [](vdb_v3::index& index) {
             // Row 700 starts at byte 39 + 22400 = 22439, well past the cut at 4096, while row 5
             // lies in the page that remains.
             index.remove_rows({700, 5});
         },
         700, false},
        {"rows added to a partition", [&] { return partition(last_rows); },
         [](vdb_v3::index& index) { index.add_rows({}); }, 1150, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const auto index = c.open();
            c.change(*index);
            index->set_search_params(icm::const_json::parse(R"({"ef": 400})"));
            const float* query = data.data() + c.row * dimension;
            const auto found = answer(*index, query, 1).first;
            ASSERT_EQ(found.size(), 1u);
            // One comparison serves both kinds of case: an added row must be its own nearest, and
            // a removed row must not be found although the query equals it. Row 1150 gives true ==
            // true, and row 700 gives false == false.
            EXPECT_EQ(found.front() == static_cast<long>(c.row), c.added) << found.front();
        }
        {
            const auto index = c.open();
            // What is left is the header and rows 0 to 125 in full, since 39 + 126 * 32 = 4071 and
            // the next row would end at 4103. The index is already open, so the failure has to
            // come from the change itself.
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(4096)), 0);
            try {
                c.change(*index);
                ADD_FAILURE() << "a change over cut vectors held";
            } catch (const base::mapped_file_changed& e) {
                // The whole message is compared here, so changing its wording in the library means
                // changing this line as well.
                EXPECT_EQ(std::string(e.what()), "The file '" + path + "' changed while it was mapped.");
            }
        }
        (void)dir.write("vectors", file);
    }
}

TEST_F(hnsw_index_test, a_partitioned_index_merges_partitions_into_dataset_rows)
{
    const auto data = random_rows(300, 5);
    // Ranges are half open, so row 100 belongs to b. The vectors and the stored graphs below
    // follow the same order as this list.
    const std::vector<partition_metadata> partitions{{"a", 0, 100}, {"b", 100, 300}};
    const std::vector<nd::array> vectors{array_of(data.data(), 100), array_of(data.data() + 100 * dimension, 200)};
    const std::vector<base::read_buffer> stored{
        buffer_of(graph_bytes(data, 100, 100)),
        buffer_of(graph_bytes(std::vector<float>(data.begin() + 100 * dimension, data.end()), 200, 200))};
    const auto index = hnsw_index::build(vectors, stored, {0, 1, 8, 60}, partitions, 2, {});
    index->set_search_params(icm::const_json::parse(R"({"ef": 100})"));
    // Row 107 is row 7 inside partition b, the same local number as dataset row 7 in a. If the
    // partition's start were not added, the two would be confused.
    for (const std::size_t row : {7u, 107u, 299u}) {
        SCOPED_TRACE(row);
        const float* query = data.data() + row * dimension;
        EXPECT_EQ(answer(*index, query, 5).first, exact(data, query, 5));
    }
    const auto* form = dynamic_cast<const hnsw_index&>(*index).partitioned();
    // The pointer must not be null, as the checks after it read the graphs of the partitions
    // through it.
    ASSERT_NE(form, nullptr);
    for (const auto& graph : form->graphs()) {
        // A setting made on the index has to reach the graph of each partition, not just the
        // first.
        EXPECT_EQ(dynamic_cast<const vdb_v3::impl::hnsw_graph_base&>(*graph).ef(), 100u);
    }
    // The value is a string here, not a number. It is passed over without an error and the earlier
    // 100 stays in force.
    index->set_search_params(icm::const_json::parse(R"({"ef": "50"})"));
    EXPECT_EQ(dynamic_cast<const vdb_v3::impl::hnsw_graph_base&>(*form->graphs()[0]).ef(), 100u);
    // Loaded partitions stay read-only and cannot be written.
    try {
        index->serialize();
        FAIL();
    } catch (const vdb_v3::exception& error) {
        EXPECT_STREQ(error.what(), "Hnsw will not have save index.");
    }
}

TEST_F(hnsw_index_test, a_build_with_new_rows_extends_known_partitions_and_builds_new_ones)
{
    const auto data = random_rows(300, 6);
    // Partition c is known but gets no new rows, and b gets rows without being known. The two
    // cases are told apart in the checks below.
    const std::vector<partition_metadata> partitions{{"a", 0, 100}, {"c", 100, 150}};
    std::vector<std::int64_t> more_of_a, rows_of_b;
    for (std::int64_t r = 100; r < 120; ++r) {
        more_of_a.push_back(r);
    }
    for (std::int64_t r = 200; r < 250; ++r) {
        rows_of_b.push_back(r);
    }
    // Partition a reads rows 0 … 119 (its graph labels them), b rows 200 … 249.
    const std::vector<nd::array> vectors{array_of(data.data(), 120), array_of(data.data() + 200 * dimension, 50)};
    // The second slot has the 50 vectors of b and an empty graph buffer, because no graph is
    // stored for b and it has to be built from its rows.
    const std::vector<base::read_buffer> stored{buffer_of(graph_bytes(data, 100, 100)), {}};
    const auto index =
        hnsw_index::build(vectors, stored, {0, 1, 8, 60}, partitions, 2, {{"a", more_of_a}, {"b", rows_of_b}});
    // The cast to a reference throws std::bad_cast if build returned another type of index, so the
    // test stops here instead of reading a wrong object.
    auto& form =
        const_cast<vdb_v3::impl::partitioned_hnsw<float>&>(*dynamic_cast<const hnsw_index&>(*index).partitioned());
    // Two records, for the partitions that received rows: a now ends at 120 instead of 100, and b
    // covers 200 to 250. The list of partitions has three entries, because c is kept and b is
    // appended after it.
    ASSERT_EQ(form.records().size(), 2u);
    EXPECT_EQ(form.records()[0].end, 120u);
    EXPECT_EQ(form.records()[1].start, 200u);
    EXPECT_EQ(form.records()[1].end, 250u);
    ASSERT_EQ(form.partitions().size(), 3u);
    EXPECT_EQ(form.partitions()[2].name, "b");
    EXPECT_EQ(form.partitions()[2].start, 200u);
    EXPECT_EQ(form.partitions()[2].end, 250u);

    // The list is empty because the new rows were already named in build. This call has to come
    // before the searches, which look for two of those rows.
    index->add_rows({});
    index->set_search_params(icm::const_json::parse(R"({"ef": 100})"));
    // Row 5 was in a's stored graph, row 110 is new to a, and row 230 is row 30 of the new
    // partition b. Each has to find itself under its dataset number.
    for (const std::size_t row : {5u, 110u, 230u}) {
        SCOPED_TRACE(row);
        const auto found = answer(*index, data.data() + row * dimension, 1).first;
        EXPECT_EQ(found, std::vector<long>{static_cast<long>(row)});
    }
    // An index that was extended can be written out, unlike the one made purely of loaded
    // partitions, where serialize throws.
    EXPECT_FALSE(index->serialize().empty());
}

} // namespace

namespace {

TEST_F(hnsw_index_test, many_searches_run_at_once_on_one_index)
{
    const auto data = random_rows(400, 7);
    const std::vector<partition_metadata> partitions{{"a", 0, 200}, {"b", 200, 400}};
    const std::vector<nd::array> vectors{array_of(data.data(), 200), array_of(data.data() + 200 * dimension, 200)};
    const std::vector<base::read_buffer> stored{
        buffer_of(graph_bytes(data, 200, 200)),
        buffer_of(graph_bytes(std::vector<float>(data.begin() + 200 * dimension, data.end()), 200, 200))};
    // The same 400 rows, once as a single graph and once as two partitions, so that both ways of
    // searching are run under load.
    const std::shared_ptr<vdb_v3::index> indexes[] = {
        hnsw_index::from_buffer(array_of(data.data(), 400), buffer_of(graph_bytes(data, 400, 400)), 0, 1),
        hnsw_index::build(vectors, stored, {0, 1, 8, 60}, partitions, 2, {}),
    };
    for (const auto& index : indexes) {
        index->set_search_params(icm::const_json::parse(R"({"ef": 50})"));
        // More searches in flight than the queue has workers.
        std::vector<std::future<query_core::query_result>> answers;
        // Starts 400 / 5 = 80 searches before waiting for any, so many of them are pending
        // together on one index. Each has its own copy of the query vector.
        for (std::size_t row = 0; row < 400; row += 5) {
            answers.push_back(async::to_std_future(index->search_knn(query_of(data.data() + row * dimension), 1, {})));
        }
        for (std::size_t i = 0; i < answers.size(); ++i) {
            ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const auto result = answers[i].get();
            ASSERT_EQ(result.scores.typed_data<float>().size(), 1u);
            // Futures are stored in the order the searches started, whatever order they finish in,
            // so answer i belongs to row i * 5. Answer 3 must be row 15, and a mix-up between
            // searches would show as another row.
            EXPECT_EQ(result.rows[0], static_cast<long>(i * 5));
        }
    }
}

} // namespace
