/*
 * Writes a small dataset of int32 tensors into a memory store, opens it through vek and vek_api,
 * and checks both the rows that come back and the storage reads behind them. write() lays down the
 * tensors and returns the rows as expected values. open() then puts a recording reader under the
 * dataset, waits for the metadata load and the check-out of "main", and hands back the view with
 * that reader. The tests ask the view for half-open row ranges, then ask the reader which objects
 * were read, how often, over what range or at what priority.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "heimdall/column_view.hpp"
#include "nd/values/array.hpp"
#include "vek/dataset.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"
#include "vek_api/dataset.hpp"

// Ranges of columns of numbers stored without compression: the chunks of a
// range are each read whole, once, and the range is cut from them.
namespace {

using namespace std::chrono_literals;
using former_fixtures::bytes_of;
using former_fixtures::wait_for;
using former_writer::bytes;
using former_writer::sample;

// The shape is the number of values and the data is their bytes in the host's order, so {3, -21}
// gives shape (2) and 8 bytes. Tests compare these bytes directly with the rows returned.
sample int32_row(std::vector<std::int32_t> values)
{
    bytes data(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
    return {{static_cast<std::uint32_t>(values.size())}, data};
}

struct opened {
    std::shared_ptr<former_fixtures::recording_reader> reads;
    std::shared_ptr<vek_api::dataset> view;
};

// The dataset files must already be in d, because the metadata is loaded here. Each call makes a
// new source over a new recording reader, so the reads recorded belong to this opening alone.
opened open(const former_fixtures::memory_dataset& d)
{
    opened out;
    out.reads = std::make_shared<former_fixtures::recording_reader>(d.reader());
    auto source = vek::dataset::make(out.reads);
    std::promise<void> loaded;
    source->load_dataset_files([&] { loaded.set_value(); });
    EXPECT_EQ(loaded.get_future().wait_for(10s), std::future_status::ready);
    // The callback shares ownership of the promise, which keeps it valid for as long as the
    // callback exists. A std::promise can't be copied, so a lambda holding one directly wouldn't
    // fit in a std::function.
    auto answer = std::make_shared<std::promise<std::shared_ptr<vek_api::dataset>>>();
    vek_api::dataset::make(source, nullptr, {})
        ->checked_out_dataset("main", [answer](std::shared_ptr<vek_api::dataset> made, std::exception_ptr error) {
            EXPECT_FALSE(error);
            answer->set_value(std::move(made));
        });
    auto f = answer->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    out.view = f.get();
    return out;
}

// The two shapes are pasted in as raw JSON, so they must be passed as array text such as "[2]".
// Equal shapes describe rows of one fixed shape, different ones describe ragged rows.
std::string meta(const std::string& htype, const std::string& min_shape, const std::string& max_shape, int length)
{
    return R"({"htype": ")" + htype + R"(", "dtype": "int32", "length": )" + std::to_string(length) +
           R"(, "min_shape": )" + min_shape + R"(, "max_shape": )" + max_shape +
           R"(, "sample_compression": null, "chunk_compression": null, "version": "2.8.1"})";
}

// Rows of three tensors of ten rows each: "fixed" of one shape (2), in
// chunks of 4, 4 and 2 rows; "ragged" an embedding whose rows have 2 or 3
// values, in chunks of 6 and 4 rows; "blank" of shape (2) whose second chunk
// stores no bytes for its rows.
struct written {
    std::vector<sample> fixed, ragged, blank;
};

written write(const former_fixtures::memory_dataset& d)
{
    written w;
    for (std::int32_t i = 0; i < 10; ++i) {
        w.fixed.push_back(int32_row({i, -7 * i}));
        // Rows 0, 3, 6 and 9 get three values and the others two, for example {104, 4} for row 4.
        // Both chunks therefore mix the two lengths, and a row can't be located by multiplying its
        // number by a fixed size.
        w.ragged.push_back(i % 3 == 0 ? int32_row({i, i, i}) : int32_row({100 + i, i}));
        w.blank.push_back(int32_row({i + 1, i + 2}));
    }
    d.put("dataset_meta.json", R"({"tensors": ["fixed", "ragged", "blank"]})");
    d.put("fixed/tensor_meta.json", meta("generic", "[2]", "[2]", 10));
    // Each pair is a chunk id and the last row it holds, inclusive: chunk 1 has rows 0 to 3, chunk
    // 2 rows 4 to 7, chunk 3 rows 8 and 9. The slices written below must agree with these bounds.
    d.put("fixed/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{1, 3}, {2, 7}, {3, 9}}));
    d.put("fixed/chunks/1", former_writer::plain_chunk({w.fixed.begin(), w.fixed.begin() + 4}));
    d.put("fixed/chunks/2", former_writer::plain_chunk({w.fixed.begin() + 4, w.fixed.begin() + 8}));
    d.put("fixed/chunks/3", former_writer::plain_chunk({w.fixed.begin() + 8, w.fixed.end()}));
    d.put("ragged/tensor_meta.json", meta("embedding", "[2]", "[3]", 10));
    d.put("ragged/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{1, 5}, {2, 9}}));
    d.put("ragged/chunks/1", former_writer::plain_chunk({w.ragged.begin(), w.ragged.begin() + 6}));
    d.put("ragged/chunks/2", former_writer::plain_chunk({w.ragged.begin() + 6, w.ragged.end()}));
    d.put("blank/tensor_meta.json", meta("generic", "[2]", "[2]", 10));
    // The second entry gives rows 5 to 9 to chunk 2, the one written without bytes.
    d.put("blank/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 8, {{1, 4}, {2, 9}}));
    d.put("blank/chunks/1", former_writer::plain_chunk({w.blank.begin(), w.blank.begin() + 5}));
    // Five rows of shape (2) and no bytes at all: null rows.
    d.put("blank/chunks/2", former_writer::chunk_file("2.8.1", {{{2, 4}}, {{{0, 0, 4}}}}, {}));
    return w;
}

TEST(static_ranges, each_chunk_of_a_range_is_read_whole_once_and_the_rows_are_those_written)
{
    former_fixtures::memory_dataset d("static-ranges");
    const auto w = write(d);
    struct range_case {
        std::int32_t column;
        const char* key;
        std::int64_t first, end;
        std::vector<std::string> read;   // each read whole, once
        std::vector<std::string> unread; // not read at all
    };
    // The end is exclusive. Range 1..9 cuts into the first and last chunks, while 4..8 is exactly
    // chunk 2, so reading chunk 3 there would mean the end was taken as inclusive. Range 9..10 is
    // a single row from the short last chunk.
    const std::vector<range_case> table = {
        {0, "fixed", 1, 9, {"1", "2", "3"}, {}}, {0, "fixed", 4, 8, {"2"}, {"1", "3"}},
        {0, "fixed", 9, 10, {"3"}, {"1", "2"}},  {1, "ragged", 2, 10, {"1", "2"}, {}},
        {1, "ragged", 6, 8, {"2"}, {"1"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.first) + ".." + std::to_string(c.end));
        // A dataset of its own: no chunk is cached yet.
        const auto o = open(d);
        ASSERT_EQ(o.view->columns_count(), 3);
        const auto column = o.view->get_column_view(c.column);
        const auto range = wait_for(column->request_range(c.first, c.end, {}, nullptr));
        ASSERT_EQ(range.size(), static_cast<std::uint64_t>(c.end - c.first));
        const auto& rows = c.column == 0 ? w.fixed : w.ragged;
        for (std::int64_t r = c.first; r < c.end; ++r) {
            // Results are numbered from the start of the range: for 4..8, row 6 is range[2].
            EXPECT_EQ(bytes_of(range[static_cast<std::uint64_t>(r - c.first)]), rows[static_cast<std::size_t>(r)].data)
                << r;
        }
        for (const auto& chunk : c.read) {
            const auto reads = o.reads->reads_of(std::string(c.key) + "/chunks/" + chunk);
            // This has to stop the test on failure, because the next check uses reads[0].
            ASSERT_EQ(reads.size(), 1u) << chunk;
            EXPECT_EQ(reads[0].range, storage::whole_object) << chunk;
        }
        for (const auto& chunk : c.unread) {
            EXPECT_TRUE(o.reads->reads_of(std::string(c.key) + "/chunks/" + chunk).empty()) << chunk;
        }
    }
    // The fixed-shape range is one array of shape (rows, 2).
    const auto o = open(d);
    const auto block = wait_for(o.view->get_column_view(0)->request_range(0, 10, {}, nullptr));
    EXPECT_EQ(block.shape(), (icm::shape{10, 2}));
}

TEST(static_ranges, rows_that_store_no_bytes_are_null_values)
{
    former_fixtures::memory_dataset d("static-blank");
    const auto w = write(d);
    const auto o = open(d);
    const auto column = o.view->get_column_view(2);
    // Rows 3 and 4 come from the chunk with data and rows 5 to 9 from the empty one, so a single
    // answer has to join stored and null rows.
    const auto range = wait_for(column->request_range(3, 10, {}, nullptr));
    ASSERT_EQ(range.size(), 7u);
    for (std::uint64_t i = 0; i < 7; ++i) {
        const auto row = 3 + static_cast<std::size_t>(i);
        SCOPED_TRACE(row);
        if (row < 5) {
            EXPECT_EQ(bytes_of(range[i]), w.blank[row].data);
        } else {
            EXPECT_TRUE(range[i].is_null_value());
        }
    }
    // Only the null rows.
    const auto nulls = wait_for(column->request_range(6, 9, {}, nullptr));
    ASSERT_EQ(nulls.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(nulls[i].is_null_value());
    }
}

} // namespace

namespace {

// The check-out loads the metadata of visible tensor i at priority
// 400000 - i; loads made later (the hidden tensors, reads of rows) keep
// their own.
TEST(check_out, the_bulk_load_reads_tensor_i_at_priority_400000_minus_i)
{
    former_fixtures::memory_dataset d("bulk-priorities");
    write(d);
    const auto o = open(d);
    // The order must be that of the list in dataset_meta.json, since the position sets the
    // priority: 400000 for "fixed", 399999 for "ragged" and 399998 for "blank".
    const std::vector<std::string> keys = {"fixed", "ragged", "blank"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        for (const char* file : {"/tensor_meta.json", "/chunks_index/unsharded"}) {
            const auto reads = o.reads->reads_of(keys[i] + file);
            ASSERT_EQ(reads.size(), 1u) << file;
            EXPECT_EQ(reads[0].priority, 400000 - static_cast<std::int32_t>(i)) << file;
        }
    }
    // This is the largest signed 32-bit value, so no tensor's priority can exceed it. at(0) throws
    // if the file wasn't read at all.
    EXPECT_EQ(o.reads->reads_of("dataset_meta.json").at(0).priority, 2147483647);
}

} // namespace
