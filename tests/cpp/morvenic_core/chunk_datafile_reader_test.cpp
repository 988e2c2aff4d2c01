/*
 * Writes datafiles into memory storage, opens them with chunk_datafile_reader and compares what it
 * reads with the rows written. A batch carries the rows along with the bytes and shape expected of
 * each, and the fixture takes it from write through open to expect_rows. The tests cover partial
 * and whole-chunk access, the switch between them, compressed chunks and samples, datafiles inside
 * larger objects, and cut or damaged bytes. The gated fixture holds storage reads back, so a test
 * there makes its request first, then serves or fails the gate, and only then takes the result; a
 * plain await on an unserved read would not return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/gated_reader.hpp"
#include "chunk_reader_test_support.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "nd/values/exceptions.hpp"
#include "support/counting_reader.hpp"

namespace {

using namespace morvenic_core;
using namespace chunk_reader_test;
using datafile_test::await;
using test_support::failure_text;
using test_support::thrown_text;

// Static means numeric, not a struct, and with no extent of -1, the mark of a length that varies
// by row. The shape {3} passes. A type with no extents passes too, since the loop has nothing to
// reject.
bool static_element_type(const nd::type& t)
{
    if (t.is_struct() || !nd::is_numeric(t.dtype())) {
        return false;
    }
    for (const std::int64_t e : t.shape()) {
        if (e == -1) {
            return false;
        }
    }
    return true;
}

// What a batch holds, row by row.
struct batch {
    // The type of one row, not of the array that holds them.
    nd::type type;
    nd::array rows;
    // Runs parallel to shapes: entry i of both describes row i, and the size of this list is taken
    // as the row count when the batch is written.
    std::vector<bytes> contents;
    std::vector<icm::shape> shapes;
};

// Five rows of three int32 values each: a static element type.
batch fixed_rows()
{
    // The array counts up from 10 across its 15 values, so row i starts at 10 + 3 * i: row 2 holds
    // 16, 17 and 18.
    batch b{nd::type(nd::dtype::int32, icm::shape{3}), int32_array(icm::shape{5, 3}, 10), {}, {}};
    for (std::int32_t i = 0; i < 5; ++i) {
        b.contents.push_back(int32_bytes(3, 10 + 3 * i));
        b.shapes.push_back(icm::shape{3});
    }
    return b;
}

// Rows of varying length, one of them empty: a dynamic element type.
batch ragged_rows()
{
    batch b{nd::type(nd::dtype::int32, 1), {}, {}, {}};
    icm::vector<nd::array> rows;
    // Numbers run on from row to row: 1 and 2, then the empty row, then 3 to 5, then 6, then 7 to
    // 10. No value occurs twice, so a read that starts at a wrong offset shows up.
    std::int32_t next = 1;
    for (const std::int64_t n : {2, 0, 3, 1, 4}) {
        rows.push_back(int32_array(icm::shape{n}, next));
        b.contents.push_back(int32_bytes(n, next));
        b.shapes.push_back(icm::shape{n});
        next += std::int32_t(n);
    }
    b.rows = nd::impl::make_dynamic_array(std::move(rows));
    return b;
}

// An empty row may come back as a null array, which has no data to read; it counts as zero bytes
// here and so matches the empty expected content.
bytes value_bytes(const nd::array& a)
{
    return a.is_null() ? bytes{} : bytes_of(a);
}

class chunk_datafile_reader_test : public ::testing::Test {
protected:
    datafile write(const batch& b, std::uint8_t chunk, std::uint8_t sample)
    {
        return files_.write(chunk_datafile_format{b.type, chunk, sample, false}, b.rows,
                            std::int32_t(b.contents.size()));
    }

    // Opens the reader with the type and compressions recorded in the datafile, so they match what
    // was written. Without a reader it uses the memory storage, and with offset and length left at
    // 0 the datafile is an object of its own.
    std::shared_ptr<chunk_datafile_reader> open(const datafile& file, chunk_access_mode mode,
                                                std::shared_ptr<storage::reader> reader = nullptr,
                                                std::uint64_t offset = 0, std::uint64_t length = 0)
    {
        const auto& f = std::get<chunk_datafile_format>(file->format);
        return std::make_shared<chunk_datafile_reader>(
            file->path, reader ? std::move(reader) : files_.reader(), f.type, f.chunk_compression, f.sample_compression,
            file->bytes, std::uint32_t(file.row_count()), offset, length, static_element_type(f.type), mode);
    }

    // Every read of the reader against the batch; single-row reads first.
    static void expect_rows(chunk_datafile_reader& reader, const batch& b)
    {
        const auto n = std::int32_t(b.contents.size());
        // These have to run before the bulk reads below. The first bulk read switches a partial
        // reader to the whole chunk, and from then on single rows would no longer exercise the
        // partial path.
        for (std::int32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << i);
            const nd::array v = await(reader.value(i));
            EXPECT_EQ(value_bytes(v), b.contents[i]);
            EXPECT_EQ(bytes_of(await(reader.bytes(i))), b.contents[i]);
            // The answer is an array that has the row's shape, not a list of extents, so the check
            // looks at s.shape().
            const nd::array s = await(reader.shape(i));
            EXPECT_EQ(s.shape(), b.shapes[i]);
            EXPECT_EQ(s.dtype(), nd::dtype::int32);
        }
        const nd::array shapes = await(reader.all_shapes());
        ASSERT_EQ(rows_of(shapes), n);
        for (std::int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(shapes[i].shape(), b.shapes[i]) << i;
        }
        // Ranges are half open: (1, 4) gives rows 1, 2 and 3, so result k is row 1 + k.
        const nd::array some_shapes = await(reader.range_shapes(1, 4));
        ASSERT_EQ(rows_of(some_shapes), 3);
        for (std::int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(some_shapes[k].shape(), b.shapes[1 + k]) << k;
        }

        const nd::array all = await(reader.all_values());
        ASSERT_EQ(rows_of(all), n);
        for (std::int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(value_bytes(all[i]), b.contents[i]) << i;
        }
        const nd::array some = await(reader.range_values(1, 4));
        ASSERT_EQ(rows_of(some), 3);
        for (std::int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(value_bytes(some[k]), b.contents[1 + k]) << k;
        }
        // An empty range inside the bounds is valid and gives zero rows; a reversed one fails, as
        // a later test checks.
        EXPECT_EQ(rows_of(await(reader.range_values(2, 2))), 0);

        const nd::array stored = await(reader.all_bytes());
        ASSERT_EQ(rows_of(stored), n);
        for (std::int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(bytes_of(stored[i]), b.contents[i]) << i;
        }
        // The end equals the row count, so this range takes in the last row. Batches given to this
        // helper need five rows for it.
        const nd::array some_stored = await(reader.range_bytes(2, 5));
        ASSERT_EQ(rows_of(some_stored), 3);
        for (std::int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(bytes_of(some_stored[k]), b.contents[2 + k]) << k;
        }
    }

    // Declared before files_, so it is constructed first and destroyed last.
    datafile_test::with_background_queue queue_;
    memory_datafiles files_;
};

TEST_F(chunk_datafile_reader_test, every_read_gives_the_written_rows)
{
    struct read_case {
        std::uint8_t chunk;
        chunk_access_mode mode;
    };
    // Partial mode is paired with chunk compression 0 alone, because a compressed chunk has no
    // partial form: the reader would ignore the request and has_partial_chunk would be false.
    const std::vector<read_case> cases = {{0, chunk_access_mode::partial},
                                          {0, chunk_access_mode::whole_chunk},
                                          {10, chunk_access_mode::whole_chunk},
                                          {18, chunk_access_mode::whole_chunk}};
    for (const batch& b : {fixed_rows(), ragged_rows()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "chunk compression " << int(c.chunk) << ", static "
                                            << static_element_type(b.type) << ", mode " << int(c.mode));
            const datafile file = write(b, c.chunk, 0);
            const auto reader = open(file, c.mode);
            expect_rows(*reader, b);
            // Holds for the partial cases too, since expect_rows ends with bulk reads.
            // has_partial_chunk still tells them apart, as the partial chunk stays after the
            // switch.
            EXPECT_EQ(reader->mode(), chunk_access_mode::whole_chunk);
            EXPECT_EQ(reader->has_partial_chunk(), c.mode == chunk_access_mode::partial);
        }
    }
}

TEST_F(chunk_datafile_reader_test, a_static_whole_chunk_reads_as_one_dense_array)
{
    const batch b = fixed_rows();
    const auto reader = open(write(b, 10, 0), chunk_access_mode::whole_chunk);
    const nd::array all = await(reader->all_values());
    EXPECT_EQ(all.shape(), (icm::shape{5, 3}));
    EXPECT_TRUE(all.is_contiguous());
    // Fifteen values counting up from 10, without gaps between rows.
    EXPECT_EQ(bytes_of(all), int32_bytes(15, 10));
    // Shapes of a static element type are the values themselves.
    EXPECT_EQ(bytes_of(await(reader->shape(2))), b.contents[2]);
    EXPECT_EQ(bytes_of(await(reader->all_shapes())), int32_bytes(15, 10));
    const nd::array stored = await(reader->all_bytes());
    // Stored rows are seen as raw bytes: 3 int32 values of 4 bytes make 12 per row.
    EXPECT_EQ(stored.shape(), (icm::shape{5, 12}));
    EXPECT_EQ(stored.dtype(), nd::dtype::bytes);
}

// Range reads of one chunk reuse what was learnt of its layout; reads that
// alternate between chunks of other shapes, and a chunk read again after
// its reader (and chunk) went away, each see their own layout.
TEST_F(chunk_datafile_reader_test, alternating_range_reads_of_static_chunks_keep_each_layout)
{
    const batch wide = fixed_rows();
    // Differs from the wide batch in both row count and row length, 4 by 2 against 5 by 3, so a
    // layout taken from the wrong chunk would change the shape as well as the values.
    batch narrow{nd::type(nd::dtype::int32, icm::shape{2}), int32_array(icm::shape{4, 2}, 50), {}, {}};
    for (std::int32_t i = 0; i < 4; ++i) {
        narrow.contents.push_back(int32_bytes(2, 50 + 2 * i));
        narrow.shapes.push_back(icm::shape{2});
    }
    const datafile wide_file = write(wide, 0, 0);
    const datafile narrow_file = write(narrow, 0, 0);
    const auto a = open(wide_file, chunk_access_mode::whole_chunk);
    auto b = open(narrow_file, chunk_access_mode::whole_chunk);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Stops at 2 because the narrow chunk has four rows: the last range is rows 2 and 3. There
        // the wide chunk gives 16 to 21 and the narrow one 54 to 57.
        for (std::int32_t first = 0; first < 3; ++first) {
            const nd::array from_a = await(a->range_values(first, first + 2));
            EXPECT_EQ(from_a.shape(), (icm::shape{2, 3}));
            EXPECT_EQ(bytes_of(from_a), int32_bytes(6, 10 + 3 * first));
            const nd::array from_b = await(b->range_values(first, first + 2));
            EXPECT_EQ(from_b.shape(), (icm::shape{2, 2}));
            EXPECT_EQ(bytes_of(from_b), int32_bytes(4, 50 + 2 * first));
        }
        EXPECT_EQ(bytes_of(await(b->all_bytes())), int32_bytes(8, 50));
        // Assigning the new reader drops the old one, so the next round reads the same file
        // through a newly loaded chunk.
        b = open(narrow_file, chunk_access_mode::whole_chunk);
    }
}

TEST_F(chunk_datafile_reader_test, a_dynamic_element_type_answers_shapes_without_data)
{
    const batch b = ragged_rows();
    const auto reader = open(write(b, 10, 0), chunk_access_mode::whole_chunk);
    const nd::array s = await(reader->shape(4));
    EXPECT_EQ(s.shape(), (icm::shape{4}));
    // The array has the row's shape but no values behind it, so a caller may look at its shape and
    // must not ask for its data.
    EXPECT_THROW((void)s.data(), nd::invalid_operation);
}

TEST_F(chunk_datafile_reader_test, sample_compressed_values_are_the_stored_samples)
{
    const batch b = ragged_rows();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        const auto reader = open(write(b, 0, 10), mode);
        const nd::array all = await(reader->all_values());
        for (std::int32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << i << ", mode " << int(mode));
            const nd::array v = await(reader->value(i));
            const nd::array stored = await(reader->bytes(i));
            // With sample compression the value is handed out still encoded: a one-dimensional run
            // of bytes, the same as what bytes(i) gives. Decoding is left to the caller, and the
            // test does it itself a few lines down.
            EXPECT_EQ(v.dtype(), nd::dtype::bytes);
            EXPECT_EQ(v.shape().size(), 1u);
            EXPECT_EQ(bytes_of(v), bytes_of(stored));
            EXPECT_EQ(bytes_of(all[i]), bytes_of(stored));
            const bytes encoded = bytes_of(v);
            const auto raw = codecs::lz4_decompress(encoded.data(), encoded.size(), -1);
            EXPECT_EQ(bytes(raw.begin(), raw.end()), b.contents[i]);
            // The shape is the decoded sample's.
            EXPECT_EQ(await(reader->shape(i)).shape(), b.shapes[i]);
        }
    }
}

// Compressed mask payloads as the column stores them: the payload's bytes
// with the mask's shape, which lz4 and zstd payloads do not carry.
batch shaped_payload_rows(std::uint8_t compression)
{
    batch b{nd::type(nd::dtype::boolean, 3), {}, {}, {}};
    icm::vector<nd::array> rows;
    // The shapes have volumes of 40, 40, 21 and 54. The first two are alike, so those rows differ
    // only in their content.
    const std::vector<icm::shape> shapes = {{4, 5, 2}, {4, 5, 2}, {7, 3, 1}, {2, 9, 3}};
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        bytes mask(std::size_t(shapes[i].volume()));
        for (std::size_t k = 0; k < mask.size(); ++k) {
            // Since 7 leaves remainder 1 when divided by 3, the pattern shifts with the row: row 0
            // sets bytes 0, 3, 6 and so on, row 1 sets bytes 2, 5, 8.
            mask[k] = std::uint8_t((k * 7 + i) % 3 == 0);
        }
        const auto packed = compression == 18 ? codecs::zlib_compress(mask.data(), mask.size())
                                              : codecs::lz4_compress(mask.data(), mask.size());
        const bytes payload(packed.begin(), packed.end());
        // The shape describes the mask, not the buffer: a mask of 4 by 5 by 2 has 40 elements,
        // while the buffer is as long as its compressed payload. Code that handles these arrays
        // must not work out the byte count from the shape.
        rows.push_back(nd::adapt_buffer(buffer_of(payload), shapes[i], nd::dtype::bytes));
        // The expected content is the compressed payload, not the mask, because reads return it
        // unopened.
        b.contents.push_back(payload);
        b.shapes.push_back(shapes[i]);
    }
    b.rows = nd::impl::make_dynamic_array(std::move(rows));
    return b;
}

TEST_F(chunk_datafile_reader_test, lz4_and_zstd_sample_values_keep_the_recorded_shape)
{
    struct read_case {
        std::uint8_t chunk;
        std::uint8_t sample;
        chunk_access_mode mode;
    };
    const std::vector<read_case> cases = {{0, 10, chunk_access_mode::partial},
                                          {0, 10, chunk_access_mode::whole_chunk},
                                          {0, 18, chunk_access_mode::partial},
                                          {0, 18, chunk_access_mode::whole_chunk},
                                          // Samples compressed by the column inside a compressed chunk.
                                          {10, 10, chunk_access_mode::whole_chunk}};
    for (const auto& c : cases) {
        // The payloads are compressed with the same code that the datafile declares for its
        // samples, so the stored bytes match their format.
        const batch b = shaped_payload_rows(c.sample);
        const auto n = std::int32_t(b.contents.size());
        const auto reader = open(write(b, c.chunk, c.sample), c.mode);
        for (std::int32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "chunk " << int(c.chunk) << ", sample " << int(c.sample) << ", mode "
                                            << int(c.mode) << ", row " << i);
            const nd::array v = await(reader->value(i));
            EXPECT_EQ(v.dtype(), nd::dtype::bytes);
            // The recorded shape has to come back with the value, since the payload alone cannot
            // supply it.
            EXPECT_EQ(v.shape(), b.shapes[i]);
            EXPECT_EQ(bytes_of(v), b.contents[i]);
            // The stored bytes stay one-dimensional.
            const nd::array stored = await(reader->bytes(i));
            EXPECT_EQ(stored.shape(), (icm::shape{std::int64_t(b.contents[i].size())}));
            EXPECT_EQ(bytes_of(stored), b.contents[i]);
        }
        const nd::array all = await(reader->all_values());
        ASSERT_EQ(rows_of(all), n);
        for (std::int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(all[i].shape(), b.shapes[i]) << i;
            EXPECT_EQ(bytes_of(all[i]), b.contents[i]) << i;
        }
        const nd::array some = await(reader->range_values(1, 3));
        ASSERT_EQ(rows_of(some), 2);
        for (std::int32_t k = 0; k < 2; ++k) {
            EXPECT_EQ(some[k].shape(), b.shapes[1 + k]) << k;
            EXPECT_EQ(bytes_of(some[k]), b.contents[1 + k]) << k;
        }
        const nd::array all_stored = await(reader->all_bytes());
        // Bulk reads of stored bytes drop the mask shape as the single reads do: row 2 comes back
        // as one run, not as 7 by 3 by 1.
        EXPECT_EQ(all_stored[2].shape(), (icm::shape{std::int64_t(b.contents[2].size())}));
    }
}

TEST_F(chunk_datafile_reader_test, single_rows_and_shapes_leave_partial_mode_and_bulk_reads_switch_once)
{
    const batch b = ragged_rows();
    const datafile file = write(b, 0, 0);
    // Each bulk call gets its own reader, because after one switch the reader would already be in
    // whole-chunk mode and the other calls would prove nothing.
    for (const std::string bulk : {"range_values", "all_values", "range_bytes", "all_bytes"}) {
        SCOPED_TRACE(bulk);
        const auto reader = open(file, chunk_access_mode::partial);
        (void)await(reader->value(2));
        (void)await(reader->shape(3));
        (void)await(reader->bytes(4));
        (void)await(reader->all_shapes());
        (void)await(reader->range_shapes(0, 2));
        // Five requests, two of them for the shapes of several rows, have left the mode alone:
        // shapes come from the header and single rows from their pieces.
        EXPECT_EQ(reader->mode(), chunk_access_mode::partial);
        if (bulk == "range_values") {
            (void)await(reader->range_values(0, 1));
        } else if (bulk == "all_values") {
            (void)await(reader->all_values());
        } else if (bulk == "range_bytes") {
            (void)await(reader->range_bytes(0, 1));
        } else {
            (void)await(reader->all_bytes());
        }
        // Even a range of a single row switches the reader; what counts is the kind of call, not
        // how many rows it asks for.
        EXPECT_EQ(reader->mode(), chunk_access_mode::whole_chunk);
    }
}

TEST_F(chunk_datafile_reader_test, concurrent_first_bulk_reads_switch_once_and_read_the_chunk_once)
{
    const batch b = fixed_rows();
    const datafile file = write(b, 0, 0);
    for (int round = 0; round < 20; ++round) {
        // Sits between the reader and the storage and records the byte ranges asked for, which the
        // last check of the round compares.
        auto counting = std::make_shared<test_support::counting_reader>(files_.reader(), "mem://counting");
        const auto reader = open(file, chunk_access_mode::partial, counting);
        // Sized before the threads start, so each thread assigns its own element and the vector
        // does not move under them. The results are read after the joins.
        std::vector<async::promise<nd::array>> results(8);
        std::vector<std::thread> callers;
        for (std::size_t t = 0; t < results.size(); ++t) {
            callers.emplace_back(
                [&, t] { results[t] = t % 2 == 0 ? reader->all_values() : reader->range_bytes(1, 3); });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        for (std::size_t t = 0; t < results.size(); ++t) {
            const nd::array rows = await(std::move(results[t]));
            // Even threads asked for the whole chunk, so their first row is row 0; odd ones asked
            // for rows 1 and 2, so theirs is row 1.
            EXPECT_EQ(bytes_of(rows[0]), b.contents[t % 2 == 0 ? 0 : 1]);
        }
        // Exactly one request for the whole object: the eight callers share one load, and the
        // switch leaves no header probe of the partial mode behind.
        EXPECT_EQ(counting->ranges(), std::vector<storage::byte_range>{storage::whole_object});
    }
}

TEST_F(chunk_datafile_reader_test, a_chunk_compressed_datafile_never_makes_a_partial_chunk)
{
    const batch b = ragged_rows();
    // Partial access is requested here but the chunk is compressed, so the reader starts in
    // whole-chunk mode.
    const auto reader = open(write(b, 10, 0), chunk_access_mode::partial);
    EXPECT_FALSE(reader->has_partial_chunk());
    EXPECT_EQ(reader->mode(), chunk_access_mode::whole_chunk);
    EXPECT_EQ(bytes_of(await(reader->value(2))), b.contents[2]);
}

// The reader cache weighs readers by their estimate: a chunk-compressed one
// weighs its stored bytes until it has loaded its chunk and then the bytes
// it decoded, which for rows that compress well are many times more.
TEST_F(chunk_datafile_reader_test, a_chunk_compressed_reader_weighs_its_stored_bytes_until_it_holds_the_decoded_ones)
{
    const std::int64_t rows = 3000;
    // 3000 rows of 3 values of 4 bytes make 36000 zero bytes, which compress to a small part of
    // that.
    const bytes zeros(std::size_t(rows) * 3 * 4, 0);
    const nd::array values = nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(zeros)),
                                              icm::shape{rows, 3}, nd::dtype::int32);
    const nd::type t(nd::dtype::int32, icm::shape{3});
    for (const std::uint8_t chunk : {std::uint8_t{10}, std::uint8_t{18}}) {
        SCOPED_TRACE(testing::Message() << "chunk compression " << int(chunk));
        const datafile file = files_.write(chunk_datafile_format{t, chunk, 0, false}, values, std::int32_t(rows));
        const auto reader = make_datafile_reader(file->format, file, files_.reader());
        // Nothing has been loaded yet, so the estimate is the stored size. Opening a reader does
        // not count the decoded size in advance.
        EXPECT_EQ(reader->memory_estimate(), file->bytes);
        EXPECT_EQ(bytes_of(await(reader->all_values())), zeros);
        EXPECT_GE(reader->memory_estimate(), zeros.size());
        // Also guards the test data: if the rows had barely compressed, the estimate could pass
        // the check above without having grown much.
        EXPECT_GT(reader->memory_estimate(), 4 * file->bytes);
    }
}

TEST_F(chunk_datafile_reader_test, partial_reads_fetch_the_header_probe_and_the_row_piece_only)
{
    // Rows of 96 KiB each: a single row is a piece of its own.
    const nd::array rows = int32_array(icm::shape{4, 24576}, 0);
    const datafile file =
        files_.write(chunk_datafile_format{nd::type(nd::dtype::int32, icm::shape{24576}), 0, 0, false}, rows, 4);
    auto counting = std::make_shared<test_support::counting_reader>(files_.reader(), "mem://counting");
    const auto reader = open(file, chunk_access_mode::partial, counting);
    // Each row has 24576 values, so row 3 starts at 3 * 24576 = 73728.
    EXPECT_EQ(bytes_of(await(reader->value(3))), int32_bytes(24576, 3 * 24576));
    const auto ranges = counting->ranges();
    ASSERT_EQ(ranges.size(), 2u);
    // The first request is a fixed probe of 32768 bytes from the start, made before the reader
    // knows how long the header is.
    EXPECT_EQ(ranges[0], (storage::byte_range{0, 32768}));
    // The second request is exactly one row, 24576 * 4 = 98304 bytes. Row 3 is the last, so the
    // range ends where the datafile ends.
    EXPECT_EQ(ranges[1].second - ranges[1].first, 98304);
    EXPECT_EQ(std::uint64_t(ranges[1].second), file->bytes);
    // The two requests come to 32768 + 98304 = 131072 bytes, against 393216 for the four rows
    // alone.
    EXPECT_LT(reader->fetched_bytes(), file->bytes);
    // The header is fetched once for every later request.
    (void)await(reader->shape(0));
    (void)await(reader->all_shapes());
    EXPECT_EQ(counting->ranges().size(), 2u);
}

TEST_F(chunk_datafile_reader_test, a_datafile_inside_a_larger_object_reads_its_own_bytes)
{
    for (const batch& b : {fixed_rows(), ragged_rows()}) {
        for (const std::uint8_t chunk : {std::uint8_t{0}, std::uint8_t{10}}) {
            SCOPED_TRACE(testing::Message()
                         << "chunk compression " << int(chunk) << ", static " << static_element_type(b.type));
            const datafile file = write(b, chunk, 0);
            const bytes inner = files_.stored(file->path);
            // A neighbour of 40000 bytes in front puts the header probe past
            // the datafile's own end.
            const std::size_t before = 40000;
            files_.put("shared/segment", embedded(inner, before, 50000));
            const datafile::data& r = *file;
            const auto& f = std::get<chunk_datafile_format>(r.format);
            const auto mode = chunk == 0 ? chunk_access_mode::partial : chunk_access_mode::whole_chunk;
            // The reader gets the position and length of the datafile within the segment. Offsets
            // found in the header count from the datafile's start, so a reader that ignored the
            // position would return bytes of the neighbour.
            const auto reader = std::make_shared<chunk_datafile_reader>(
                "shared/segment", files_.reader(), f.type, f.chunk_compression, f.sample_compression, r.bytes,
                std::uint32_t(file.row_count()), before, inner.size(), static_element_type(f.type), mode);
            expect_rows(*reader, b);
        }
    }
}

TEST_F(chunk_datafile_reader_test, rows_and_ranges_outside_the_datafile_fail_their_promise)
{
    const batch b = ragged_rows();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        SCOPED_TRACE(int(mode));
        const auto reader = open(write(b, 0, 0), mode);
        // Row 5 is the first past the end of five rows, -1 lies below the start and 1000000 is far
        // out. A bad row fails as chunk_corrupted, while a bad range below fails as
        // index_out_of_bounds.
        for (const std::int32_t row : {5, -1, 1000000}) {
            EXPECT_THROW((void)await(reader->value(row)), chunk_format::chunk_corrupted) << row;
            EXPECT_THROW((void)await(reader->bytes(row)), chunk_format::chunk_corrupted) << row;
            EXPECT_THROW((void)await(reader->shape(row)), chunk_format::chunk_corrupted) << row;
        }
        // The three ranges break one bound each: an end past row 5, a start below 0, and a start
        // after its end.
        EXPECT_THROW((void)await(reader->range_shapes(3, 6)), nd::index_out_of_bounds);
        EXPECT_THROW((void)await(reader->range_values(-1, 2)), nd::index_out_of_bounds);
        EXPECT_THROW((void)await(reader->range_bytes(3, 2)), nd::index_out_of_bounds);
        // The reader still answers afterwards.
        EXPECT_EQ(bytes_of(await(reader->value(0))), b.contents[0]);
    }
}

// These calls throw directly instead of returning a promise that fails, so the check wraps the
// call itself and awaits nothing.
TEST_F(chunk_datafile_reader_test, item_reads_throw_at_the_call)
{
    const auto reader = open(write(ragged_rows(), 0, 0), chunk_access_mode::partial);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)reader->sub_value(0, 0); }), "sub_value is not implemented");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)reader->sub_shape(0, 0); }), "sub_shape is not implemented");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)reader->sub_bytes(0, 0); }), "sub_bytes is not implemented");
}

// Every proper prefix of a stored chunk: reads fail with an error, none
// crashes or reads past the bytes it was given.
TEST_F(chunk_datafile_reader_test, truncated_chunks_fail_every_read_that_needs_the_missing_bytes)
{
    const batch b = ragged_rows();
    for (const std::uint8_t chunk : {std::uint8_t{0}, std::uint8_t{10}}) {
        const datafile file = write(b, chunk, 0);
        const bytes whole = files_.stored(file->path);
        // Starts at 0 bytes and stops one short of the full size, so the intact chunk is not among
        // the cases.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(testing::Message()
                         << "chunk compression " << int(chunk) << ", " << length << " of " << whole.size() << " bytes");
            // Once as its own object, once as a range of a larger one.
            files_.put("cut/alone", bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
            // The cut chunk starts at byte 7 with other bytes around it. A read past the cut would
            // find bytes there, so the reader has to respect the length it was given.
            files_.put("cut/shared", embedded(bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)), 7, 100));
            const auto& f = std::get<chunk_datafile_format>(file->format);
            const auto mode = chunk == 0 ? chunk_access_mode::partial : chunk_access_mode::whole_chunk;
            using placement = std::tuple<std::string, std::uint64_t, std::uint64_t>;
            for (const auto& [path, offset, stored] :
                 {placement{"cut/alone", 0, 0}, placement{"cut/shared", 7, length}}) {
                // With nothing left of the chunk, the stored length would be 0, the value used for
                // a datafile that is a whole object. It would not describe an empty piece of the
                // shared one, so this combination is left out.
                if (offset != 0 && length == 0) {
                    continue;
                }
                const auto reader = std::make_shared<chunk_datafile_reader>(path, files_.reader(), f.type,
                                                                            f.chunk_compression, f.sample_compression,
                                                                            length, 5, offset, stored, false, mode);
                // The last row ends the chunk: it is always cut.
                expect_bad_bytes_error([&] { return await(reader->value(4)); });
                // Runs on the same reader as the failed single read, so it also shows that an
                // earlier failure does not turn into a result later.
                expect_bad_bytes_error([&] { return await(reader->all_values()); });
                expect_bad_bytes_error([&] { return await(reader->range_bytes(0, 5)); });
            }
        }
    }
}

// One header byte at a time set to 0xFF: each read gives what the intact
// datafile gives, or fails with one of the errors of bad stored bytes.
TEST_F(chunk_datafile_reader_test, damaged_header_bytes_give_the_right_rows_or_a_named_error)
{
    const batch b = ragged_rows();
    const datafile file = write(b, 0, 0);
    const bytes good = files_.stored(file->path);
    // The rows hold 2 + 0 + 3 + 1 + 4 = 10 values of 4 bytes, stored uncompressed at the end.
    // Everything before those last 40 bytes is header, and the loop below damages that part alone.
    const std::size_t header = good.size() - 40; // 10 int32 values of payload
    const auto& f = std::get<chunk_datafile_format>(file->format);
    // A read of shapes alone gives the shape table as stored: nothing else
    // in the datafile vouches for it, so only its errors are checked.
    struct read_case {
        std::string name;
        // A plain function pointer: the lambdas in the table capture nothing, and the plus sign
        // before each converts it to one.
        std::string (*text)(chunk_datafile_reader&);
        // True when a read that succeeds must also match the intact datafile; false when its
        // outcome is not compared.
        bool vouched;
    };
    const std::vector<read_case> reads = {
        {"value(2)", +[](chunk_datafile_reader& r) { return sample_text(await(r.value(2))); }, true},
        {"shape(4)", +[](chunk_datafile_reader& r) { return sample_text(await(r.shape(4)), false); }, false},
        {"all_shapes", +[](chunk_datafile_reader& r) { return rows_text(await(r.all_shapes()), false); }, false},
        {"all_values", +[](chunk_datafile_reader& r) { return rows_text(await(r.all_values())); }, true},
    };
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        files_.put("intact", good);
        // Opened with the same settings as the damaged reader, so a difference in the text can
        // come from the changed byte alone.
        const auto intact = std::make_shared<chunk_datafile_reader>("intact", files_.reader(), f.type, 0, 0,
                                                                    good.size(), 5, 0, 0, false, mode);
        for (std::size_t at = 0; at < header; ++at) {
            bytes damaged = good;
            damaged[at] = 0xFF;
            files_.put("damaged", damaged);
            const auto reader = std::make_shared<chunk_datafile_reader>("damaged", files_.reader(), f.type, 0, 0,
                                                                        damaged.size(), 5, 0, 0, false, mode);
            // The four reads share one reader and run in table order. all_values comes last
            // because it switches a partial reader to the whole chunk.
            for (const auto& read : reads) {
                SCOPED_TRACE(testing::Message() << "byte " << at << ", mode " << int(mode) << ", " << read.name);
                // Comes back empty when the read failed with one of the accepted errors; the
                // comparison then has nothing to check.
                const auto got = value_or_bad_bytes_error([&] { return read.text(*reader); });
                if (got && read.vouched) {
                    EXPECT_EQ(*got, read.text(*intact));
                }
            }
        }
    }
}

// Adds control over when storage answers. A request made through open_gated stays pending until
// the test serves or fails its reads, which lets a test look at the reader in between.
class gated_chunk_reader_test : public chunk_datafile_reader_test {
protected:
    // A reader over the stored datafile whose reads wait for the test.
    std::shared_ptr<chunk_datafile_reader> open_gated(const datafile& file, chunk_access_mode mode)
    {
        // The gate serves a copy of this one datafile, and each call replaces it, so gate_ belongs
        // to the reader opened last.
        gate_ = std::make_shared<chunk_test::gated_reader>(buffer_of(files_.stored(file->path)));
        return open(file, mode, gate_, 0, file->bytes);
    }

    // Serves reads, those the first ones lead to included, until the promise
    // has its result.
    template <typename T>
    T serve_and_await(async::promise<T> p)
    {
        // Serving once is not enough: a partial read asks for its row's piece only after its
        // header has arrived. The loop serves again after each pause of a millisecond, for at most
        // 10000 turns, so a stuck read cannot spin here without end.
        for (int i = 0; i < 10000 && !p.is_ready(); ++i) {
            gate_->serve_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return await(std::move(p));
    }

    std::shared_ptr<chunk_test::gated_reader> gate_;
};

TEST_F(gated_chunk_reader_test, a_whole_chunk_reader_is_busy_while_loading_and_while_its_data_is_held)
{
    const batch b = ragged_rows();
    const auto reader = open_gated(write(b, 10, 0), chunk_access_mode::whole_chunk);
    // Opening a reader starts no read; loading begins with the first request.
    EXPECT_FALSE(reader->is_busy());
    auto pending = reader->value(3);
    EXPECT_TRUE(reader->is_busy());
    // The read is issued during the call to value, so it can be counted at once without waiting.
    ASSERT_EQ(gate_->read_count(), 1u);
    EXPECT_EQ(bytes_of(serve_and_await(std::move(pending))), b.contents[3]);
    // The array from the line above was a temporary and is gone, so nothing holds the chunk's data
    // now.
    EXPECT_FALSE(reader->is_busy());
    {
        const nd::array all = await(reader->all_values());
        // The load is long finished, but the array still refers to the chunk's data, and that
        // counts as busy. When the block ends the array is released and the reader is idle again.
        EXPECT_TRUE(reader->is_busy());
    }
    EXPECT_FALSE(reader->is_busy());
    // The chunk was read once.
    EXPECT_EQ(gate_->read_count(), 1u);
}

TEST_F(gated_chunk_reader_test, a_partial_reader_reads_its_header_once_for_concurrent_requests)
{
    const batch b = ragged_rows();
    const auto reader = open_gated(write(b, 0, 0), chunk_access_mode::partial);
    auto first = reader->value(0);
    auto second = reader->shape(2);
    EXPECT_TRUE(reader->is_busy());
    // Two requests, one read: the second joined the header read that the first had started.
    ASSERT_EQ(gate_->read_count(), 1u);
    EXPECT_EQ(gate_->nth(0).range, (storage::byte_range{0, 32768}));
    // The header read goes out at the highest priority there is, since the requests cannot go on
    // without it.
    EXPECT_EQ(gate_->nth(0).priority, std::numeric_limits<std::int32_t>::max());
    // Awaited out of order on purpose; the result of the second request does not depend on the
    // first being taken.
    EXPECT_EQ(serve_and_await(std::move(second)).shape(), b.shapes[2]);
    EXPECT_EQ(bytes_of(serve_and_await(std::move(first))), b.contents[0]);
    EXPECT_FALSE(reader->is_busy());
}

TEST_F(gated_chunk_reader_test, a_failed_header_read_is_read_again_by_the_next_partial_request)
{
    // A failed read is not kept: the requests after it share a new read of
    // the header, and once the storage answers they get the rows written.
    const batch b = ragged_rows();
    const auto reader = open_gated(write(b, 0, 0), chunk_access_mode::partial);
    auto first = reader->value(0);
    ASSERT_EQ(gate_->read_count(), 1u);
    gate_->fail_all("storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(first)), "storage is down");
    // A failed read must release the reader, or it would count as busy with no request left.
    EXPECT_FALSE(reader->is_busy());
    auto bytes = reader->bytes(1);
    auto shape = reader->shape(1);
    // Two new requests raise the count from 1 to 2, not to 3: they share one fresh read of the
    // header.
    ASSERT_EQ(gate_->read_count(), 2u);
    EXPECT_EQ(gate_->nth(1).range, (storage::byte_range{0, 32768}));
    EXPECT_TRUE(reader->is_busy());
    gate_->fail_all("storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(bytes)), "storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(shape)), "storage is down");
    EXPECT_FALSE(reader->is_busy());
    auto value = reader->value(1);
    // The third read shows that a second failure is no more final than the first.
    ASSERT_EQ(gate_->read_count(), 3u);
    EXPECT_EQ(gate_->nth(2).range, (storage::byte_range{0, 32768}));
    EXPECT_EQ(bytes_of(serve_and_await(std::move(value))), b.contents[1]);
    EXPECT_EQ(serve_and_await(reader->shape(2)).shape(), b.shapes[2]);
    EXPECT_EQ(bytes_of(serve_and_await(reader->bytes(0))), b.contents[0]);
    EXPECT_FALSE(reader->is_busy());
}

TEST_F(gated_chunk_reader_test, a_failed_piece_read_is_read_again_by_the_next_request_of_its_rows)
{
    const batch b = ragged_rows();
    const auto reader = open_gated(write(b, 0, 0), chunk_access_mode::partial);
    auto first = reader->value(2);
    ASSERT_EQ(gate_->read_count(), 1u);
    // Answers the header read alone. The piece read that follows must stay pending so that it can
    // be failed separately.
    gate_->serve_next();
    // The header is in; the read of the piece of row 2 follows it.
    for (int i = 0; i < 10000 && gate_->read_count() < 2u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked before the gate is failed, since the failure has to hit the read of the piece and
    // the comparison below needs both reads.
    ASSERT_EQ(gate_->read_count(), 2u);
    gate_->fail_all("storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(first)), "storage is down");
    auto again = reader->value(2);
    // One more read, not two: the header that arrived earlier is kept, and just the failed piece
    // is asked for again.
    ASSERT_EQ(gate_->read_count(), 3u);
    EXPECT_EQ(gate_->nth(2).range, gate_->nth(1).range);
    EXPECT_EQ(bytes_of(serve_and_await(std::move(again))), b.contents[2]);
    EXPECT_EQ(bytes_of(serve_and_await(reader->bytes(2))), b.contents[2]);
    // bytes(2) was answered from the piece that value(2) had fetched, so the count stays at 3.
    EXPECT_EQ(gate_->read_count(), 3u);
}

TEST_F(gated_chunk_reader_test, a_pending_read_keeps_its_reader_alive)
{
    const batch b = ragged_rows();
    auto reader = open_gated(write(b, 18, 0), chunk_access_mode::whole_chunk);
    // Watches the reader without owning it, so expired() tells whether something else still does.
    const std::weak_ptr<chunk_datafile_reader> weak = reader;
    auto pending = reader->range_values(2, 4);
    // Gives up the test's own reference while the read is pending; the unfinished request is what
    // keeps the reader alive.
    reader.reset();
    EXPECT_FALSE(weak.expired());
    const nd::array rows = serve_and_await(std::move(pending));
    ASSERT_EQ(rows_of(rows), 2);
    EXPECT_EQ(bytes_of(rows[0]), b.contents[2]);
    EXPECT_EQ(bytes_of(rows[1]), b.contents[3]);
}

TEST_F(gated_chunk_reader_test, range_reads_from_many_threads_before_and_after_the_load_give_the_written_rows)
{
    // Threads ask for ranges while the whole chunk is being read (their
    // rows follow the load) and after it arrived (their rows are made where
    // they are asked for); every range holds the rows written.
    const batch b = ragged_rows();
    const auto n = std::int32_t(b.contents.size());
    for (int round = 0; round < 10; ++round) {
        const auto reader = open_gated(write(b, 10, 0), chunk_access_mode::whole_chunk);
        constexpr int threads = 6;
        constexpr int reads = 40;
        // One list per thread, created up front, so the threads append without sharing a list.
        std::vector<std::vector<async::promise<nd::array>>> results(threads);
        std::atomic<int> started{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                started.fetch_add(1);
                for (int k = 0; k < reads; ++k) {
                    const std::int32_t first = (t + k) % n;
                    // The end is clipped to the row count: with five rows, first = 4 gives the
                    // single row 4, and smaller starts give two rows.
                    results[t].push_back(reader->range_values(first, std::min(first + 2, n)));
                }
            });
        }
        // Waits until the threads are running, so that serving the chunk can overlap with their
        // requests. If no read has been issued by then, serve_and_await serves it later.
        while (started.load() < threads) {
            std::this_thread::yield();
        }
        gate_->serve_all();
        for (auto& caller : callers) {
            caller.join();
        }
        for (int t = 0; t < threads; ++t) {
            for (int k = 0; k < reads; ++k) {
                const std::int32_t first = (t + k) % n;
                const nd::array rows = serve_and_await(std::move(results[t][k]));
                // Uses the same clipping as the request: two rows, or one when the range starts at
                // the last row.
                ASSERT_EQ(rows_of(rows), std::min(first + 2, n) - first);
                for (std::int32_t j = 0; j < rows_of(rows); ++j) {
                    EXPECT_EQ(value_bytes(rows[j]), b.contents[first + j]) << t << " " << k;
                }
            }
        }
        // 6 threads with 40 requests each make 240 range reads, and they lead to a single read of
        // storage.
        EXPECT_EQ(gate_->read_count(), 1u);
    }
}

TEST_F(gated_chunk_reader_test, a_failed_whole_chunk_load_fails_the_range_reads_waiting_on_it_and_is_read_again)
{
    // The reads waiting on a load that fails end with its error; the reads
    // asked after it share a new load, and once the storage answers they
    // get the rows written.
    const batch b = ragged_rows();
    const auto reader = open_gated(write(b, 10, 0), chunk_access_mode::whole_chunk);
    auto before = reader->range_values(1, 3);
    ASSERT_EQ(gate_->read_count(), 1u);
    gate_->fail_all("storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(before)), "storage is down");
    EXPECT_FALSE(reader->is_busy());
    auto range = reader->range_values(0, 2);
    auto all = reader->all_values();
    // The range and the full read wait on the same new load, so failing that one read ends both
    // with its error.
    ASSERT_EQ(gate_->read_count(), 2u);
    gate_->fail_all("storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(range)), "storage is down");
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(all)), "storage is down");
    const nd::array rows = serve_and_await(reader->range_values(1, 3));
    ASSERT_EQ(rows_of(rows), 2);
    EXPECT_EQ(bytes_of(rows[0]), b.contents[1]);
    EXPECT_EQ(bytes_of(rows[1]), b.contents[2]);
    // A plain await is enough here, because the chunk was loaded by the read above and the gate is
    // not asked again.
    const nd::array every = await(reader->all_values());
    ASSERT_EQ(rows_of(every), std::int64_t(b.contents.size()));
    for (std::size_t r = 0; r < b.contents.size(); ++r) {
        EXPECT_EQ(bytes_of(every[std::int64_t(r)]), b.contents[r]) << r;
    }
    // Two failed loads and one that succeeded; the last two requests were both answered from the
    // third.
    EXPECT_EQ(gate_->read_count(), 3u);
}

} // namespace
