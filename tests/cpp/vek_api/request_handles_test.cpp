/*
 * Checks what becomes of a request to a vek_api::tensor while it is held, reprioritised,
 * cancelled, failed, answered and dropped. An in-memory dataset is written, opened through a gated
 * reader, and each column is paired with the tensor_reader whose registered requests the tests
 * count. The usual order is to close the gate, make a request, wait until a read is held, act on
 * the promise, then open the gate; acting earlier would race with the read being issued. Tiled
 * rows with compression are held back at a second place, the process-wide background queue, which
 * compressed_tiles replaces and later restores. Returned values matter too, since a value that
 * views stored bytes keeps its request registered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <typeinfo>

#include <lz4.h>

#include "async/bg_queue.hpp"
#include "base/exception.hpp"
#include "nd/values/array.hpp"
#include "nd/values/exceptions.hpp"
#include "support/eventually.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/gated_reader.hpp"
#include "vek_api/downsampled_tensor.hpp"
#include "vek_api/sample_values.hpp"
#include "vek_api/tensor.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

// Byte k of row i is seed + 7i + 3k, cut to 8 bits, so a wrong row or a shifted offset shows up as
// different bytes. With seed 7, byte 2 of row 14 is 7 + 98 + 6 = 111.
std::vector<sample> samples_of(std::uint8_t seed, std::size_t count, std::vector<std::uint32_t> shape,
                               std::size_t element = 1)
{
    // The element size only scales the byte count: shape {3, 4} with 2-byte elements gives 24
    // bytes, while the recorded shape stays {3, 4}.
    std::size_t size = element;
    for (const auto e : shape) {
        size *= e;
    }
    std::vector<sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        bytes data(size);
        for (std::size_t k = 0; k < size; ++k) {
            data[k] = static_cast<std::uint8_t>(seed + i * 7 + k * 3);
        }
        out.push_back({shape, std::move(data)});
    }
    return out;
}

// A sample stored with lz4 sample compression: its raw size, then one block.
sample lz4_sample(const sample& raw)
{
    bytes stored;
    former_writer::put_u32(stored, static_cast<std::uint32_t>(raw.data.size()));
    // LZ4_compressBound gives the worst-case size, so the compression cannot fail for lack of
    // room.
    std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.data.size()))));
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data.data()), block.data(),
                                             static_cast<int>(raw.data.size()), static_cast<int>(block.size()));
    // Just the bytes written are kept. The rest of the worst-case buffer is padding and must not
    // end up in the stored sample.
    stored.insert(stored.end(), block.begin(), block.begin() + written);
    return {raw.shape, stored};
}

// Tensors read sample by sample behind a gate: "b" (uint8, 30 rows of
// 10000), "z" (the same rows stored with lz4 sample compression), "m"
// (uint16 rows of shape 3 x 4) and "n" (uint8 whose row 1 is empty).
struct column_fixture {
    // The members with initialisers are set in this order before the constructor body runs, so the
    // body can already write the rows into the dataset.
    memory_dataset d{"handles"};
    // Kept as the uncompressed truth for both "b" and "z"; tests compare the values read with
    // these bytes.
    std::vector<sample> written = samples_of(7, 30, {10000});
    std::vector<sample> matrices = samples_of(90, 4, {3, 4}, 2);
    std::vector<sample> with_none = samples_of(3, 3, {4});
    // Stands between the dataset and its storage, so a test can hold, fail, cancel and list the
    // reads.
    std::shared_ptr<gated_reader> gate;
    std::shared_ptr<vek::dataset> ds;
    std::shared_ptr<vek::dataset_checkpoint> checkpoint;
    // The same reader objects the columns use. Their registered_requests() is how the tests see
    // whether a request or a value still holds on to its chunk.
    std::map<std::string, std::shared_ptr<const vek::tensor_reader>> readers;
    std::map<std::string, std::shared_ptr<vek_api::tensor>> columns;

    column_fixture()
    {
        d.put("dataset_meta.json", R"({"tensors": ["b", "z", "m", "n"]})");
        d.put("b/tensor_meta.json", R"({"dtype": "uint8", "length": 30, "min_shape": [10000], "max_shape": [10000]})");
        // The pair is a chunk id and the last row it holds: chunk 1 ends at row 29, so one chunk
        // carries all 30 rows and any two requests of the column meet in it.
        d.put("b/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 29}}));
        d.put("b/chunks/1", former_writer::plain_chunk(written));
        std::vector<sample> compressed;
        for (const auto& s : written) {
            compressed.push_back(lz4_sample(s));
        }
        d.put("z/tensor_meta.json", R"({"dtype": "uint8", "length": 30, "min_shape": [10000],
            "max_shape": [10000], "sample_compression": "lz4"})");
        d.put("z/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 29}}));
        d.put("z/chunks/1", former_writer::plain_chunk(compressed));
        d.put("m/tensor_meta.json", R"({"dtype": "uint16", "length": 4, "min_shape": [3, 4], "max_shape": [3, 4]})");
        d.put("m/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 3}}));
        d.put("m/chunks/1", former_writer::plain_chunk(matrices));
        with_none[1].data.clear(); // no bytes for a shape of 4 elements: the empty sample
        d.put("n/tensor_meta.json", R"({"dtype": "uint8", "length": 3, "min_shape": [4], "max_shape": [4]})");
        d.put("n/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 2}}));
        d.put("n/chunks/1", former_writer::plain_chunk(with_none));
        // The dataset is made on top of the gate, so the metadata reads of the checkout pass
        // through it as well. It must still be open here, and tests close it after the fixture is
        // built.
        gate = std::make_shared<gated_reader>(d.reader());
        ds = vek::dataset::make(gate);
        checkpoint = checkout(ds);
        for (const std::string key : {"b", "z", "m", "n"}) {
            readers[key] = open_tensor(checkpoint, key).first;
            columns[key] = std::make_shared<vek_api::tensor>(key, key, readers[key], checkpoint);
        }
    }
};

// Takes the result out of the promise, or rethrows the error it was given. The wait is bounded, so
// an answer that never comes fails the test instead of hanging it. The promise stays with the
// caller but its result is spent: a second get() on it throws.
template <typename T>
T wait_for(async::promise<T>& p)
{
    auto f = async::to_std_future(p);
    if (f.wait_for(20s) != std::future_status::ready) {
        throw std::runtime_error("timed out");
    }
    return f.get();
}

TEST(request_handles, a_cancelled_pending_read_is_revoked_and_a_later_read_gets_the_value_written)
{
    // The two columns differ at the end of the test: the value of "b" views the chunk's bytes and
    // keeps one registration while it lives, while "z" is decoded into bytes of its own and keeps
    // none.
    for (const std::string key : {"b", "z"}) {
        SCOPED_TRACE(key);
        // A new fixture for each key starts with no chunk loaded and with the gate's counters at
        // zero.
        column_fixture f;
        // Closed before the request is made, so the chunk's read cannot finish before it is
        // cancelled.
        f.gate->close();
        auto pending = f.columns[key]->request_sample(14, {});
        f.gate->wait_held(1);
        // The chunk lists its read right after making it, on the thread that made it.
        EXPECT_TRUE(test_support::eventually([&] { return f.readers[key]->registered_requests() >= 1; }));
        EXPECT_EQ(f.readers[key]->registered_requests(), 1u);
        // The registration is gone as soon as cancel() returns, which is why the next check does
        // not poll.
        pending.cancel();
        EXPECT_EQ(f.readers[key]->registered_requests(), 0u);
        // No waiter is left for the chunk's read: it is cancelled, at once or
        // as soon as the thread that made it holds its promise.
        EXPECT_TRUE(test_support::eventually([&] { return f.gate->cancelled_reads() >= 1; }));
        EXPECT_EQ(f.gate->cancelled_reads(), 1u);
        // Opening the gate after the cancel shows that the cancelled promise is not answered
        // afterwards.
        f.gate->open();
        EXPECT_FALSE(pending.is_ready());
        EXPECT_TRUE(pending.is_cancelled());

        // The first read was cancelled, so this request has to bring the chunk in anew. A chunk
        // left waiting for the cancelled read would run into the time limit.
        auto again = f.columns[key]->request_sample(14, {});
        const auto value = wait_for(again);
        EXPECT_EQ(bytes_of(value), f.written[14].data);
        EXPECT_EQ(value.shape(), (icm::shape{10000}));
        // A decoded value owns its bytes: nothing stays registered.
        expect_registered(*f.readers[key], key == "b" ? 1u : 0u);
    }
}

TEST(request_handles, a_priority_change_before_the_bytes_arrive_moves_the_fetch)
{
    for (const std::string key : {"b", "z"}) {
        SCOPED_TRACE(key);
        column_fixture f;
        f.gate->close(true);
        // The first fetch option is the priority, here 5; the gate records it with the read.
        auto pending = f.columns[key]->request_sample(12, storage::fetch_options{5, 0});
        f.gate->wait_held(1); // the chunk's header, at the request's priority
        // The header read has already gone out at 5 and cannot change. The new priority has to
        // reach the read that follows it, the one for the row's bytes.
        pending.set_priority(9);
        f.gate->open();
        EXPECT_EQ(bytes_of(wait_for(pending)), f.written[12].data);
        // The exact list also fixes the number of reads: one at 5 for the header, one at 9 after
        // the change, and no repeat at the old priority.
        EXPECT_EQ(f.gate->priorities(), (std::vector<std::int32_t>{5, 9}));
    }
}

TEST(request_handles, a_failed_fetch_fails_with_a_plain_error_and_a_retry_reads_the_value)
{
    column_fixture f;
    // Set after the fixture has opened its columns, so it is the chunk's read that fails and not
    // the metadata.
    f.gate->failing = true;
    auto failed = f.columns["b"]->request_sample(20, {});
    try {
        wait_for(failed);
        ADD_FAILURE() << "the read succeeded";
    } catch (const base::exception& e) {
        // The reader's error, handed on with its message and parameters.
        EXPECT_EQ(typeid(e), typeid(base::exception));
        EXPECT_STREQ(e.what(), "dataset_corrupted");
        EXPECT_EQ(e.parameters().at("reason"), "Failed to load chunk.");
    }
    // A failure has to drop its registration by itself, as no value exists whose end could do it.
    EXPECT_EQ(f.readers["b"]->registered_requests(), 0u);
    // The retry goes to the same column and reader, so a chunk that remembered its failure would
    // fail again here.
    f.gate->failing = false;
    auto retried = f.columns["b"]->request_sample(20, {});
    EXPECT_EQ(bytes_of(wait_for(retried)), f.written[20].data);
}

TEST(request_handles, a_none_sample_is_the_null_value_of_the_column_dtype)
{
    column_fixture f;
    // Row 1 has a shape of 4 elements but no stored bytes. Both kinds of request answer it with a
    // null value, and only the dtype differs: the column's uint8 for the sample, bytes for the
    // stored form.
    auto value_request = f.columns["n"]->request_sample(1, {});
    const auto value = wait_for(value_request);
    EXPECT_TRUE(value.is_null_value());
    EXPECT_EQ(value.dtype(), nd::dtype::uint8);
    auto bytes_request = f.columns["n"]->request_bytes(1, {});
    const auto stored = wait_for(bytes_request);
    EXPECT_TRUE(stored.is_null_value());
    EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
    // Its neighbours read back as written.
    auto neighbour = f.columns["n"]->request_sample(2, {});
    EXPECT_EQ(bytes_of(wait_for(neighbour)), f.with_none[2].data);
    auto neighbour_bytes = f.columns["n"]->request_bytes(0, {});
    EXPECT_EQ(bytes_of(wait_for(neighbour_bytes)), f.with_none[0].data);
    // Both null values are still in scope here, so a count of zero also shows that a null value
    // holds no registration.
    expect_registered(*f.readers["n"], 0u); // every value is gone
}

TEST(request_handles, a_level_of_a_column_over_resolutions_fails_with_the_error_as_received)
{
    column_fixture f;
    // "n" at two levels of one scale: a sized request reads level 0.
    const auto levels = std::make_shared<vek_api::downsampled_tensor>(
        std::vector<std::shared_ptr<vek_api::tensor>>{f.columns["n"], f.columns["n"]});
    // The size asked for equals the extent of the rows, so neither level would need scaling.
    const std::vector<std::int64_t> sizes{4};
    // A failed read keeps its class.
    f.gate->failing = true;
    // Through the levels the error arrives as vek::dataset_corrupted itself, whereas the plain
    // column above turns the same failure into a base::exception.
    auto failed = levels->request_sample(0, sizes, {});
    EXPECT_THROW(wait_for(failed), vek::dataset_corrupted);
    f.gate->failing = false;
    auto written = levels->request_sample(2, sizes, {});
    EXPECT_EQ(bytes_of(wait_for(written)), f.with_none[2].data);
    // An empty sample has no null value there.
    auto none = levels->request_sample(1, sizes, {});
    EXPECT_THROW(wait_for(none), vek::none_sample_exception);
    EXPECT_EQ(f.readers["n"]->registered_requests(), 0u);
}

TEST(request_handles, a_result_is_taken_once)
{
    column_fixture f;
    // The result can be reached in two ways, through the std::future made from the promise and
    // through the promise itself, and both draw on one result.
    auto request = f.columns["b"]->request_sample(3, {});
    auto f1 = async::to_std_future(request);
    // An assertion and not an expectation, because the get() that follows would block without
    // limit on an unanswered future.
    ASSERT_EQ(f1.wait_for(20s), std::future_status::ready);
    (void)f1.get();
    try {
        (void)request.get();
        ADD_FAILURE() << "taken twice";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Request already handled");
    }
}

// Reads the i-th 16-bit element of a row, counted flat across its shape: element 7 of a 3 x 4 row
// is bytes 14 and 15, row 1, column 3. The copy avoids reading a byte buffer through a pointer of
// another type.
std::uint16_t element(const sample& s, std::size_t i)
{
    std::uint16_t v = 0;
    std::memcpy(&v, s.data.data() + 2 * i, 2);
    return v;
}

TEST(request_handles, a_sample_value_views_its_rows_and_outlives_the_dataset)
{
    // Held by pointer so that the test can destroy the dataset and everything around it while the
    // values live on.
    auto f = std::make_unique<column_fixture>();
    // A copy, since the fixture that owns the written rows is destroyed before the last
    // comparison.
    const auto expected = f->matrices[2];
    auto request = f->columns["m"]->request_sample(2, {});
    auto value = wait_for(request);
    EXPECT_EQ(value.shape(), (icm::shape{3, 4}));
    EXPECT_EQ(value.dtype(), nd::dtype::uint16);
    EXPECT_EQ(bytes_of(value), expected.data);

    // A subscript drops the first extent: row 1 of the 3 x 4 value has shape {4} and covers flat
    // elements 4 to 7, which are bytes 8 to 15.
    const auto row = value[1];
    EXPECT_EQ(row.shape(), (icm::shape{4}));
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(row.value<std::uint16_t>(k), element(expected, 4 + k));
    }
    // The range is half open, so (1, 3) is rows 1 and 2. It starts at byte 8, as one row is 4
    // elements of 2 bytes.
    const auto rows = value.holder()->range(1, 3);
    EXPECT_EQ(rows.shape(), (icm::shape{2, 4}));
    EXPECT_EQ(bytes_of(rows), bytes(expected.data.begin() + 8, expected.data.end()));
    std::size_t walked = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++walked) {
        EXPECT_EQ((*it).value<std::uint16_t>(0), element(expected, walked * 4));
    }
    EXPECT_EQ(walked, 3u);
    // The end may be at most 3, the number of rows. Asking for row 3 throws and is not cut short
    // to the rows that exist.
    EXPECT_THROW((void)value.holder()->range(2, 4), nd::index_out_of_bounds);
    EXPECT_EQ(value.mode(), nd::array::storage_mode::inline_holder);

    // Copies share the registration; the last one gone revokes it.
    auto copy = value;
    // The test's own handle on the reader, needed to read the count once the fixture is gone.
    auto reader = f->readers["m"];
    // The value, its copy and the views taken above are all alive, yet they come to one
    // registration, because it belongs to the shared holder and not to each array.
    expect_registered(*reader, 1u);
    copy = nd::array();
    expect_registered(*reader, 1u);
    {
        // A second request for the same row, whose value is dropped at the end of the block.
        // Afterwards the count must be back at one, so the second value may not take the first
        // one's registration with it.
        auto again = f->columns["m"]->request_sample(2, {});
        (void)wait_for(again);
    }
    expect_registered(*reader, 1u);

    // Dataset, checkpoint, columns and readers dropped: the value still
    // holds what was written, and so does a view taken before.
    f.reset();
    EXPECT_EQ(bytes_of(value), expected.data);
    EXPECT_EQ(bytes_of(row), bytes(expected.data.begin() + 8, expected.data.begin() + 16));
    // The view keeps the registration after the value is gone.
    value = nd::array();
    expect_registered(*reader, 1u);
    EXPECT_EQ(row.value<std::uint16_t>(3), element(expected, 7));
    // Observes the reader without keeping it alive, to show that the remaining views do not own
    // it.
    const std::weak_ptr<const vek::tensor_reader> weak = reader;
    request = async::promise<nd::array>(); // its state names the tensor too
    // The last strong handle of the test. From here on nothing but work still finishing on another
    // thread may keep the reader.
    reader.reset();
    // The thread that answered may still be letting go of the column.
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    // The views still exist at this point. They keep the stored bytes alive but not the tensor, so
    // a forgotten view cannot pin a whole dataset.
    EXPECT_TRUE(weak.expired());
    // The tensor is gone: the last view's revoke is skipped.
    EXPECT_EQ(bytes_of(row), bytes(expected.data.begin() + 8, expected.data.begin() + 16));
}

TEST(request_handles, a_shape_sample_has_a_shape_and_no_data)
{
    // The second shape is what a subscript must give: the first with its leading extent removed.
    // For {5} that leaves the empty shape of a single element.
    struct shape_case {
        icm::shape shape;
        icm::shape sub;
    };
    for (const auto& c : {shape_case{icm::shape{3, 4}, icm::shape{4}}, shape_case{icm::shape{5}, icm::shape()},
                          shape_case{icm::shape{2, 3, 4, 5}, icm::shape{3, 4, 5}}}) {
        SCOPED_TRACE(c.shape.to_string());
        // The result carries nothing but its shape. Elements read as zero in whatever type is
        // asked for, and data() throws because there are no bytes to point at.
        const auto a = vek_api::impl::make_vek_shape_sample(c.shape);
        EXPECT_EQ(a.shape(), c.shape);
        EXPECT_EQ(a.dtype(), nd::dtype::uint8);
        EXPECT_EQ(a.value<std::uint8_t>(0), 0);
        EXPECT_EQ(a.value<std::uint32_t>(1), 0u);
        EXPECT_EQ(a[1].shape(), c.sub);
        try {
            (void)a.data();
            ADD_FAILURE() << "data() answered";
        } catch (const nd::invalid_operation& e) {
            EXPECT_STREQ(e.what(), "Invalid Operation: data() method is not implemented for this array.");
        }
    }
}

TEST(request_handles, a_row_shape_is_a_shape_sample_read_from_the_chunk_header)
{
    column_fixture f;
    struct shape_case {
        std::string key;
        std::int64_t row;
        icm::shape shape;
    };
    // Row 1 of "n" has no bytes but still reports its stored shape {4}, and row 7 of "z" reports
    // the extent of the raw row, not the size of its compressed block.
    for (const auto& c : {shape_case{"m", 2, icm::shape{3, 4}}, shape_case{"n", 1, icm::shape{4}},
                          shape_case{"z", 7, icm::shape{10000}}}) {
        SCOPED_TRACE(c.key);
        auto request = f.columns[c.key]->request_sample_shape(c.row, {});
        const auto value = wait_for(request);
        EXPECT_EQ(value.shape(), c.shape);
        // A shape sample is uint8 whatever the column holds, as the uint16 column "m" shows here.
        EXPECT_EQ(value.dtype(), nd::dtype::uint8);
        EXPECT_THROW((void)value.data(), nd::invalid_operation);
    }
}

TEST(request_handles, a_decoded_range_is_one_value_per_row_and_a_cancelled_one_revokes_its_load)
{
    column_fixture f;
    const auto& column = f.columns["z"];
    const auto& reader = *f.readers["z"];
    f.gate->close(true);
    // Rows 3 to 8, as the end is exclusive.
    auto cancelled = column->request_range(3, 9, {}, nullptr);
    f.gate->wait_held(1);
    // One registration covers all six rows, which lie in one chunk. A range of stored bytes is
    // different and registers each row, as the next test shows.
    EXPECT_EQ(reader.registered_requests(), 1u);
    cancelled.cancel();
    EXPECT_EQ(reader.registered_requests(), 0u);
    f.gate->open();
    EXPECT_FALSE(cancelled.is_ready());

    auto request = column->request_range(3, 9, {}, nullptr);
    const auto rows = wait_for(request);
    // Asserted before the loop, which would otherwise index past the end of a result that is too
    // short.
    ASSERT_EQ(rows.shape()[0], 6);
    for (std::int64_t row = 3; row < 9; ++row) {
        SCOPED_TRACE(row);
        // The result counts from the start of the range, so index 0 is row 3 and index 5 is row 8.
        const auto value = rows[static_cast<std::uint64_t>(row - 3)];
        EXPECT_EQ(value.shape(), (icm::shape{10000}));
        EXPECT_EQ(bytes_of(value), f.written[static_cast<std::size_t>(row)].data);
    }
    // Decoded, the rows need the loaded chunks no more.
    EXPECT_EQ(reader.registered_requests(), 0u);
    // An empty range is no error: it is answered with zero rows.
    auto empty = column->request_range(4, 4, {}, nullptr);
    EXPECT_EQ(wait_for(empty).shape()[0], 0);
}

TEST(request_handles, a_cancelled_range_of_stored_bytes_revokes_every_row)
{
    column_fixture f;
    const auto& reader = *f.readers["b"];
    f.gate->close(true);
    auto cancelled = f.columns["b"]->request_range_bytes(2, 20, {});
    f.gate->wait_held(1); // the chunk's header
    // Rows 2 to 19 are registered one by one, 20 - 2 = 18, although they share a chunk and just
    // one read is held.
    EXPECT_EQ(reader.registered_requests(), 18u);
    cancelled.cancel();
    EXPECT_EQ(reader.registered_requests(), 0u);
    f.gate->open();
    EXPECT_FALSE(cancelled.is_ready());

    auto request = f.columns["b"]->request_range_bytes(2, 20, {});
    const auto rows = wait_for(request);
    ASSERT_EQ(rows.shape()[0], 18);
    for (std::int64_t row = 2; row < 20; ++row) {
        EXPECT_EQ(bytes_of(rows[static_cast<std::uint64_t>(row - 2)]), f.written[static_cast<std::size_t>(row)].data);
    }
    // The rows are still in scope, so the answer to a range of stored bytes holds no registration,
    // unlike a single value read from this column.
    EXPECT_EQ(reader.registered_requests(), 0u);
}

// Row 1 of "img" is a (4, 2, 3) image cut into two (2, 2, 3) tiles.
TEST(request_handles, a_tiled_row_joins_its_tiles_and_a_cancelled_one_revokes_every_tile)
{
    memory_dataset d("tiles");
    // Twelve bytes fill a 2 x 2 x 3 tile of uint8. The seeds used here give runs that do not
    // overlap, such as 100 to 111 and 200 to 211, so tiles that are swapped or taken from another
    // row are noticed.
    const auto tile = [](std::uint8_t seed) {
        bytes data(12);
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<std::uint8_t>(seed + k);
        }
        return sample{{2, 2, 3}, data};
    };
    d.put("dataset_meta.json", R"({"tensors": ["img"]})");
    d.put("img/tensor_meta.json", R"({"htype": "image", "dtype": "uint8", "length": 3})");
    // Chunks 2 and 3 both end at row 1, which is how one row comes to span two chunks. Rows 0 and
    // 2 have a chunk each.
    d.put("img/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 1}, {3, 1}, {4, 2}}));
    // Row 1 with its full shape and its tile shape. The extents divide to 2 x 1 x 1, so two tiles
    // are stacked along the first axis.
    d.put("img/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{1, {4, 2, 3}, {2, 2, 3}}}));
    d.put("img/chunks/1", former_writer::plain_chunk({tile(0)}));
    d.put("img/chunks/2", former_writer::plain_chunk({tile(100)}));
    d.put("img/chunks/3", former_writer::plain_chunk({tile(200)}));
    d.put("img/chunks/4", former_writer::plain_chunk({tile(50)}));
    const auto gate = std::make_shared<gated_reader>(d.reader());
    const auto checkpoint = checkout(vek::dataset::make(gate));
    const auto reader = open_tensor(checkpoint, "img").first;
    const auto column = std::make_shared<vek_api::tensor>("img", "img", reader, checkpoint);

    gate->close(true);
    auto cancelled = column->request_sample(1, {});
    // Both tile reads must be held before the cancel, otherwise the counts of two below would
    // depend on timing.
    gate->wait_held(2);
    EXPECT_EQ(reader->registered_requests(), 2u);
    cancelled.cancel();
    EXPECT_EQ(reader->registered_requests(), 0u);
    // Nobody else waits for the tiles' chunks: their reads are cancelled.
    EXPECT_EQ(gate->cancelled_reads(), 2u);
    gate->open();
    EXPECT_FALSE(cancelled.is_ready());

    auto request = column->request_sample(1, {});
    const auto value = wait_for(request);
    EXPECT_EQ(value.shape(), (icm::shape{4, 2, 3}));
    // Tiles stacked along the first axis follow each other in row-major order, so the joined image
    // is one tile's bytes and then the other's. Tiles side by side would have to be interleaved.
    bytes joined = tile(100).data;
    const auto second = tile(200).data;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(bytes_of(value), joined);
    EXPECT_EQ(reader->registered_requests(), 0u);
    // Its stored bytes are not one tile's.
    auto stored = column->request_bytes(1, {});
    EXPECT_THROW(wait_for(stored), vek::invalid_operation);
    auto plain = column->request_bytes(2, {});
    EXPECT_EQ(bytes_of(wait_for(plain)), tile(50).data);
    // The range takes in the tiled row 1, and that one row fails the whole request, though rows 0
    // and 2 could be read by themselves.
    auto range = column->request_range_bytes(0, 3, {});
    EXPECT_THROW(wait_for(range), vek::invalid_operation);
}

// Row 0 of "limg" is a (4, 2, 3) image cut into two (2, 2, 3) tiles stored
// with lz4 sample compression: each tile is decoded on the background queue,
// here one worker held busy until `release`, before the tiles are joined.
struct compressed_tiles {
    // Steps of 5 keep the two tiles apart: tile(10) runs from 10 to 65 and tile(90) from 90 to
    // 145, both without wrapping.
    static sample tile(std::uint8_t seed)
    {
        bytes data(12);
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<std::uint8_t>(seed + 5 * k);
        }
        return sample{{2, 2, 3}, data};
    }

    memory_dataset d{"lz4-tiles"};
    std::shared_ptr<const vek::tensor_reader> reader;
    std::shared_ptr<vek_api::tensor> column;
    // A single worker makes the order visible: while one step blocks it the others stay queued,
    // and afterwards they run one at a time by priority.
    async::bg_queue queue{1};
    // Saved by the member initialiser, before the constructor body installs the fixture's own
    // queue.
    async::queue previous = async::general_bg_queue();
    // Shared with the blocking step, which holds its own reference to the flag.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

    compressed_tiles()
    {
        d.put("dataset_meta.json", R"({"tensors": ["limg"]})");
        d.put("limg/tensor_meta.json",
              R"({"htype": "image", "dtype": "uint8", "length": 1, "sample_compression": "lz4"})");
        d.put("limg/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 0}, {2, 0}}));
        d.put("limg/tiles_index/unsharded", former_writer::tiles_index("2.8.1", {{0, {4, 2, 3}, {2, 2, 3}}}));
        d.put("limg/chunks/1", former_writer::plain_chunk({lz4_sample(tile(10))}));
        d.put("limg/chunks/2", former_writer::plain_chunk({lz4_sample(tile(90))}));
        // No gate is needed here: the tiles' bytes arrive freely and just the decoding is held
        // back.
        const auto checkpoint = checkout(vek::dataset::make(d.reader()));
        reader = open_tensor(checkpoint, "limg").first;
        column = std::make_shared<vek_api::tensor>("limg", "limg", reader, checkpoint);
        // Installed before any request is made, so that the decodings land on the blocked queue.
        async::set_general_bg_queue(queue);
        // The worker stays busy (boundedly) until released.
        auto started = std::make_shared<std::atomic<bool>>(false);
        queue.submit(
            [released = released, started] {
                started->store(true);
                const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
                while (!released->load() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(1ms);
                }
            },
            std::numeric_limits<std::int32_t>::max());
        // Waits until the worker has really taken the blocking step. Until then that step would
        // itself be counted as pending, and the counts in the tests would be off by one.
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (!started->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(started->load());
    }
    ~compressed_tiles()
    {
        // The worker is let go first, so that it does not sit out its time limit while the queue
        // is torn down.
        released->store(true);
        // Members are destroyed after this body, so the process-wide queue no longer refers to
        // this one when it goes.
        async::set_general_bg_queue(previous);
    }

    // Waits (boundedly) until `count` steps wait on the queue.
    void wait_pending(std::uint32_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
        while (queue.pending_count() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        // The count must match exactly, so a surplus step fails too. A failed assertion leaves
        // this function only, and the calling test carries on.
        ASSERT_EQ(queue.pending_count(), count);
    }

    static bytes joined()
    {
        bytes out = tile(10).data;
        const auto second = tile(90).data;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }
};

TEST(request_handles, cancelling_a_tiled_row_removes_its_queued_tile_decodings)
{
    compressed_tiles f;
    auto request = f.column->request_sample(0, storage::fetch_options{1, 0});
    f.wait_pending(2); // both tiles fetched, their decodings queued
    request.cancel();
    // Checked while the worker is still blocked, so the steps can have left the queue only by
    // being removed and not by being run.
    EXPECT_EQ(f.queue.pending_count(), 0u);
    EXPECT_EQ(f.reader->registered_requests(), 0u);
    f.released->store(true);
    // Gives the freed worker time to run a step that was wrongly left behind, which could then
    // answer the cancelled request.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(request.is_ready());

    // A later request of the row decodes and joins its tiles.
    auto again = f.column->request_sample(0, {});
    const auto value = wait_for(again);
    EXPECT_EQ(value.shape(), (icm::shape{4, 2, 3}));
    EXPECT_EQ(bytes_of(value), compressed_tiles::joined());
}

// A marker step queued between the decodings' old and new priorities runs
// after them only when the priority change reached the queued steps (and
// the joining step queued after them).
TEST(request_handles, a_priority_change_of_a_tiled_row_moves_its_queued_tile_decodings)
{
    compressed_tiles f;
    // Three priorities are in play: the decodings start at 1, the marker sits at 5, and the change
    // lifts the decodings to 10.
    auto request = f.column->request_sample(0, storage::fetch_options{1, 0});
    f.wait_pending(2);
    // Three states: -1 until the marker has run, 0 if it ran before the row was answered, 1 if it
    // ran after.
    auto seen = std::make_shared<std::atomic<int>>(-1);
    f.queue.submit([seen, &request] { seen->store(request.is_ready() ? 1 : 0); }, 5);
    request.set_priority(10);
    // Released after the marker is queued and the priority changed, so the order depends on the
    // priorities alone. Decodings left at 1 would run after the marker, which would then store 0.
    f.released->store(true);
    const auto until = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (seen->load() < 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen->load(), 1);
    const auto value = wait_for(request);
    EXPECT_EQ(bytes_of(value), compressed_tiles::joined());
}

// Threads read rows and cancel some reads at once while others wait: every
// value that arrives is the one written, and once all values are dropped no
// request is left registered.
TEST(request_handles, threads_reading_and_cancelling_leave_no_request_behind)
{
    column_fixture f;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            // Threads 2 and 5 read the compressed column and the other four the plain one, so both
            // columns are used by several threads at once.
            const std::string key = t % 3 == 2 ? "z" : "b";
            for (int round = 0; round < 30; ++round) {
                // Spreads the threads over the rows while letting them meet: thread 1 in round 2
                // reads row (11 + 14) % 30 = 25.
                const auto row = static_cast<std::int64_t>((t * 11 + round * 7) % 30);
                if (round % 3 == 0) {
                    // A decoded range, or a range of stored bytes, of up to
                    // three rows.
                    const auto end = std::min<std::int64_t>(row + 3, 30);
                    auto range =
                        key == "z" ? f.columns[key]->request_range(row, end, storage::fetch_options{round, 0}, nullptr)
                                   : f.columns[key]->request_range_bytes(row, end, storage::fetch_options{round, 0});
                    range.set_priority(round + 2);
                    // Ranges come in rounds divisible by 3, so the even ones among them, 0, 6, 12,
                    // 18 and 24, are cancelled, and 3, 9, 15, 21 and 27 are read to the end.
                    if (round % 2 == 0) {
                        range.cancel();
                        continue;
                    }
                    try {
                        const auto rows = wait_for(range);
                        for (auto r = row; r < end; ++r) {
                            if (bytes_of(rows[static_cast<std::uint64_t>(r - row)]) !=
                                f.written[static_cast<std::size_t>(r)].data) {
                                ++wrong;
                            }
                        }
                    } catch (...) {
                        // Failures are counted here, since an exception that leaves a thread's
                        // function would end the whole process.
                        ++wrong;
                    }
                    continue;
                }
                auto request = f.columns[key]->request_sample(row, storage::fetch_options{round, 0});
                request.set_priority(round + 1);
                // Neighbouring threads do opposite things in the same round: one cancels while the
                // other waits, often for the same chunk. A cancel must not take the read away from
                // those still waiting.
                if ((t + round) % 2 == 0) {
                    request.cancel();
                    continue;
                }
                try {
                    if (bytes_of(wait_for(request)) != f.written[static_cast<std::size_t>(row)].data) {
                        ++wrong;
                    }
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    // All threads must be done before the counts are read, and before the fixture and counter they
    // refer to go out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    expect_registered(*f.readers["b"], 0u);
    expect_registered(*f.readers["z"], 0u);
}

} // namespace
