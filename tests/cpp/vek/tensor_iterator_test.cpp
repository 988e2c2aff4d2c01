/*
 * Builds a small in-memory dataset and checks how iterators over a loaded range of rows find the
 * chunk that holds a given row. rows_dataset writes the store and checks out a checkpoint,
 * tensor() opens a reader from that checkpoint, and loaded() turns the callback-style range
 * loaders into a blocking call whose result goes into an iterator's over(). The expected numbers
 * follow from the fixture's layout: seven rows in the chunks [0, 3), [3, 6) and [6, 7), with two
 * values in odd rows and one in even rows. A change to that layout has to be carried into the case
 * tables of the tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/range_reads.hpp"
#include "vek/tensor_iterator.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

// The shape {2} has to agree with the eight bytes: two values of four bytes, copied in the
// machine's own byte order.
sample int32_pair(std::int32_t a, std::int32_t b)
{
    bytes data(8);
    std::memcpy(data.data(), &a, 4);
    std::memcpy(data.data() + 4, &b, 4);
    return {{2}, data};
}

// "v": int32 rows of one or two values in chunks of 3, 3 and 1 (ids 1, 2,
// 3); row r holds r (and −r when r is odd). "z" is the same in zlib chunks.
struct rows_dataset {
    memory_dataset store{"iterators"};
    std::shared_ptr<vek::dataset> dataset;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;

    // The range is half-open: chunk(3, 6) gives rows 3, 4 and 5 with the shapes {2}, {1} and {2}.
    static std::vector<sample> chunk(int first, int end)
    {
        std::vector<sample> rows;
        for (int r = first; r < end; ++r) {
            rows.push_back(r % 2 == 1 ? int32_pair(r, -r) : int32_sample(r));
        }
        return rows;
    }

    rows_dataset()
    {
        store.put("dataset_meta.json", R"({"tensors": ["v", "z"]})");
        // The key is a std::string rather than a plain literal, so that == compares text and +
        // joins paths.
        for (const std::string key : {"v", "z"}) {
            const bool zlib = key == "z";
            store.put(key + "/tensor_meta.json",
                      std::string(R"({"dtype": "int32", "length": 7, "min_shape": [1], "max_shape": [2])") +
                          (zlib ? R"(, "chunk_compression": "zlib")" : "") + "}");
            // Each pair is a chunk id and its last row, inclusive: {2, 5} covers rows 3 to 5. The
            // half-open ranges in the loop below must describe the same split.
            store.put(key + "/chunks_index/unsharded",
                      former_writer::chunk_index("2.7.6", 4, {{1, 2}, {2, 5}, {3, 6}}));
            for (const auto& [id, first, end] : {std::tuple{1, 0, 3}, std::tuple{2, 3, 6}, std::tuple{3, 6, 7}}) {
                const auto rows = chunk(first, end);
                store.put(key + "/chunks/" + std::to_string(id),
                          zlib ? former_writer::zlib_chunk(rows) : former_writer::plain_chunk(rows));
            }
        }
        dataset = vek::dataset::make(store.reader());
        checkpoint = checkout(dataset);
    }

    std::shared_ptr<const vek::tensor_reader> tensor(const std::string& key) const
    {
        auto [t, e] = open_tensor(checkpoint, key);
        EXPECT_FALSE(e);
        return t;
    }
};

using loader = void (*)(const std::shared_ptr<const vek::tensor_reader>&, std::int64_t, std::int64_t,
                        vek::range_callback);

// Waits for one range load. The promise is shared with the callback, so it stays alive for as long
// as the callback does, and a load that finishes before get_future() is called still delivers its
// result.
std::shared_ptr<const vek::loaded_range> loaded(loader load, const std::shared_ptr<const vek::tensor_reader>& t,
                                                std::int64_t first, std::int64_t end)
{
    auto out = std::make_shared<std::promise<std::shared_ptr<const vek::loaded_range>>>();
    load(t, first, end, [out](std::shared_ptr<const vek::loaded_range> r, std::exception_ptr e) {
        EXPECT_FALSE(e);
        out->set_value(std::move(r));
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

// The entry is the position in the chunk index and not the chunk id: row 3 lies in the chunk with
// id 2, which is entry 1.
TEST(tensor_iterator, chunk_bounds_follow_the_chunk_index)
{
    rows_dataset d;
    const auto t = d.tensor("v");
    struct bounds_case {
        std::int64_t row;
        std::int64_t first;
        std::int64_t end;
        std::size_t entry;
    };
    for (const auto& c :
         std::vector<bounds_case>{{0, 0, 3, 0}, {2, 0, 3, 0}, {3, 3, 6, 1}, {5, 3, 6, 1}, {6, 6, 7, 2}}) {
        SCOPED_TRACE(c.row);
        const auto b = t->chunk_with_bounds(c.row);
        EXPECT_EQ(b.first_row, c.first);
        EXPECT_EQ(b.end_row, c.end);
        EXPECT_EQ(b.entry, c.entry);
    }
    // Row 7 equals the length; the last index entry ends at row 6, so no chunk covers it.
    EXPECT_THROW(t->chunk_with_bounds(7), vek::dataset_corrupted);
}

TEST(tensor_iterator, seeking_stands_on_the_chunk_of_the_row_or_on_none)
{
    rows_dataset d;
    const auto t = d.tensor("v");
    // Rows 2 to 4 are asked for, yet their chunks are loaded whole, so rows 0, 1 and 5 can be
    // reached as well.
    auto it = vek::tensor_iterator::over(loaded(&vek::load_range, t, 2, 5));
    // Before the first move the iterator stands on no chunk, which both bounds show as -1.
    EXPECT_EQ(it.first_row, -1);
    EXPECT_EQ(it.end_row, -1);
    struct seek_case {
        std::int64_t row;
        bool held;
        std::int64_t first;
        std::int64_t end;
    };
    // Rows of the range's chunks, a chunk outside the range, the length.
    for (const auto& c : std::vector<seek_case>{{2, true, 0, 3},
                                                {0, true, 0, 3},
                                                {4, true, 3, 6},
                                                {5, true, 3, 6},
                                                {6, false, 6, 7},
                                                {7, false, 7, 7},
                                                {9, false, 9, 9}}) {
        SCOPED_TRACE(c.row);
        // Row 6 belongs to a chunk of the index that the range does not hold, so its bounds 6 and
        // 7 are known while the chunk is null. Rows 7 and 9 are past the data and give an empty
        // span at the row itself.
        it.move_to(c.row);
        EXPECT_EQ(it.chunk != nullptr, c.held);
        EXPECT_EQ(it.first_row, c.first);
        EXPECT_EQ(it.end_row, c.end);
        if (c.held) {
            EXPECT_EQ(it.kind, vek::tensor_iterator::whole);
            const auto bytes = it.current_sample();
            // Four bytes are enough for both shapes, since a row of two values also begins with
            // its own number.
            std::int32_t first_value = 0;
            std::memcpy(&first_value, bytes.data(), 4);
            EXPECT_EQ(first_value, c.row);
            EXPECT_EQ(it.current_shape().size(), 1u);
            EXPECT_EQ(it.current_shape()[0], c.row % 2 == 1 ? 2u : 1u);
        } else {
            EXPECT_THROW((void)it.current_sample(), vek::invalid_operation);
        }
    }
}

TEST(tensor_iterator, a_shapes_range_holds_headers_or_whole_chunks_as_they_are_read)
{
    rows_dataset d;
    struct kind_case {
        const char* key;
        std::uint8_t kind;
    };
    // Plain chunks are read sample by sample: only their headers are read;
    // zlib chunks are read whole.
    for (const auto& c :
         std::vector<kind_case>{{"v", vek::tensor_iterator::header}, {"z", vek::tensor_iterator::whole}}) {
        SCOPED_TRACE(c.key);
        const auto t = d.tensor(c.key);
        // Rows 1 to 6 touch the three chunks, so the loop crosses two chunk borders, at rows 3 and
        // 6.
        auto it = vek::tensor_shapes_iterator::over(loaded(&vek::load_range_shapes, t, 1, 7), false);
        for (std::int64_t row = 1; row < 7; ++row) {
            SCOPED_TRACE(row);
            it.move_to(row);
            // A null chunk ends the test here, because the shape checks below need a chunk to
            // stand on.
            ASSERT_NE(it.chunk, nullptr);
            EXPECT_EQ(it.kind, c.kind);
            const auto shape = it.current_shape();
            ASSERT_EQ(shape.size(), 1u);
            EXPECT_EQ(shape[0], row % 2 == 1 ? 2u : 1u);
        }
        if (c.kind == vek::tensor_iterator::header) {
            // A header carries shapes but no sample bytes, so asking for the sample must throw
            // even though the shape was just served.
            EXPECT_THROW((void)it.current_sample(), vek::invalid_operation);
        }
    }
}

} // namespace
