/*
 * Reads back rows that are sequences of items, from chunks stored plain, chunk-compressed or
 * sample-compressed, in partial or whole-chunk mode. A test builds rows together with the bytes
 * and shapes expected of their items, writes them through the fixture, opens a reader and awaits
 * its promises, and the expect_ helpers compare the results. Other tests count storage reads, cut
 * or alter the stored bytes, or hold reads back to watch sharing, lifetime and retries. Bulk reads
 * of values or bytes switch a partial reader to whole-chunk mode, so the order of reads matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/gated_reader.hpp"
#include "chunk_reader_test_support.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "morvenic_core/datafile/chunk_datafile_sequence_format_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "nd/values/exceptions.hpp"
#include "support/counting_reader.hpp"

namespace {

using namespace morvenic_core;
using namespace chunk_reader_test;
using datafile_test::await;
using test_support::thrown_text;
using reader_ptr = std::shared_ptr<chunk_datafile_sequence_format_reader>;

// What one item should read back as: its raw, uncompressed bytes and its own shape, without the
// item count of the row.
struct item {
    bytes contents;
    icm::shape shape;
};

// Rows of int32 items whose shapes differ between rows and, in the last
// row, within it; row 1 has no items.
struct sequences {
    nd::array rows;
    std::vector<std::vector<item>> items;
};

// Numbers run on through the whole chunk, so an item read from the wrong place has the wrong
// contents. The five rows hold 3 items of 2 values, none, 2 of 3, 1 of 4, then one item of 1 and
// one of 5: 6 + 0 + 6 + 4 + 6 = 22 values, numbered 1 to 22.
sequences mixed_sequences()
{
    sequences s;
    icm::vector<nd::array> rows;
    std::int32_t next = 1;
    auto take = [&](std::int64_t count, std::int64_t extent) {
        std::vector<item> items;
        for (std::int64_t j = 0; j < count; ++j) {
            items.push_back({int32_bytes(extent, next), icm::shape{extent}});
            next += std::int32_t(extent);
        }
        return items;
    };
    const std::vector<std::pair<std::int64_t, std::int64_t>> counts_and_extents = {{3, 2}, {0, 2}, {2, 3}, {1, 4}};
    for (const auto& [count, extent] : counts_and_extents) {
        // Saved before take() advances next, so that the row's array starts at the same number as
        // its first item; for the third row that is 7.
        const std::int32_t first = next;
        s.items.push_back(take(count, extent));
        rows.push_back(int32_array(icm::shape{count, extent}, first));
    }
    // A row whose items differ in shape.
    icm::vector<nd::array> last_row;
    std::vector<item> last_items;
    // Array and expected bytes are both made from next before it moves on: 17 for the first item,
    // 18 to 22 for the second.
    for (const std::int64_t extent : {1, 5}) {
        last_row.push_back(int32_array(icm::shape{extent}, next));
        last_items.push_back({int32_bytes(extent, next), icm::shape{extent}});
        next += std::int32_t(extent);
    }
    rows.push_back(nd::impl::make_dynamic_array(std::move(last_row)));
    s.items.push_back(std::move(last_items));
    s.rows = nd::impl::make_dynamic_array(std::move(rows));
    return s;
}

bytes item_bytes(const nd::array& a)
{
    return a.is_null() ? bytes{} : bytes_of(a);
}

// Turns a stored item back into raw bytes for comparison. Code 0 means stored as is; any other
// code is unpacked as LZ4, and the callers here pass 0 or 10. The argument has to be the
// compression the item really carries, which can differ from the one asked of the writer.
bytes unpacked(const nd::array& stored, std::uint8_t sample_compression)
{
    const bytes b = bytes_of(stored);
    if (sample_compression == 0) {
        return b;
    }
    const auto raw = codecs::lz4_decompress(b.data(), b.size(), -1);
    return {raw.begin(), raw.end()};
}

// Writes sequences to in-memory datafiles, opens readers on them and compares what they return.
// The comparing helpers take the first row they cover, so the same ones serve whole chunks and
// ranges.
class sequence_datafile_reader_test : public ::testing::Test {
protected:
    // The column type has rank 2, items by extent. The row count is taken from the item lists, so
    // rows and items must have been filled together.
    datafile write(const sequences& s, std::uint8_t chunk, std::uint8_t sample)
    {
        return files_.write(chunk_datafile_sequence_format{nd::type(nd::dtype::int32, 2), chunk, sample, true}, s.rows,
                            std::int32_t(s.items.size()));
    }

    // Left at their defaults, the last four arguments read the datafile's own object from the
    // fixture's storage; tests override them to count reads, hold them back or point into a larger
    // object. Type and compressions come from the format recorded with the file. The reader is
    // made as a shared_ptr, which a_pending_read_keeps_its_reader_alive depends on.
    reader_ptr open(const datafile& file, chunk_access_mode mode, std::shared_ptr<storage::reader> reader = nullptr,
                    std::string path = {}, std::uint64_t offset = 0, std::uint64_t length = 0)
    {
        const auto& f = std::get<chunk_datafile_sequence_format>(file->format);
        return std::make_shared<chunk_datafile_sequence_format_reader>(
            path.empty() ? file->path : path, reader ? std::move(reader) : files_.reader(), f.type, f.chunk_compression,
            f.sample_compression, file->bytes, std::uint32_t(file.row_count()), mode, offset, length);
    }

    // `rows[k]` against the items of row `first + k`.
    static void expect_values(const nd::array& rows, const sequences& s, std::size_t first, std::size_t count)
    {
        // A failed ASSERT leaves this helper, not the test that called it; it keeps the indexing
        // below within bounds.
        ASSERT_EQ(rows_of(rows), std::int64_t(count));
        for (std::size_t k = 0; k < count; ++k) {
            const nd::array row = rows[k];
            const auto& items = s.items[first + k];
            ASSERT_EQ(rows_of(row), std::int64_t(items.size())) << "row " << first + k;
            for (std::size_t j = 0; j < items.size(); ++j) {
                EXPECT_EQ(item_bytes(row[j]), items[j].contents) << "row " << first + k << " item " << j;
            }
        }
    }

    // The shape a row's value has: (items, item extents...) when its items
    // share one shape, else only the item count.
    template <typename Items>
    static icm::shape row_shape(const Items& items)
    {
        // In mixed_sequences() row 0 gives {3, 2}, the row without items gives {0}, and the last
        // row, with extents 1 and 5, gives {2}.
        std::vector<std::int64_t> extents{std::int64_t(items.size())};
        // The emptiness test is needed because all_of is true for an empty range, and front()
        // would then be called on no items.
        const bool uniform = !items.empty() && std::all_of(items.begin(), items.end(), [&](const auto& item) {
            return item.shape == items.front().shape;
        });
        if (uniform) {
            extents.insert(extents.end(), items.front().shape.begin(), items.front().shape.end());
        }
        return icm::shape(std::span<const std::int64_t>(extents));
    }

    // Shape reads return arrays whose own shape is the answer, typed int32 like the column, so
    // shape() and dtype() are checked and not the contents.
    static void expect_shapes(const nd::array& rows, const sequences& s, std::size_t first, std::size_t count)
    {
        ASSERT_EQ(rows_of(rows), std::int64_t(count));
        for (std::size_t k = 0; k < count; ++k) {
            const nd::array row = rows[k];
            const auto& items = s.items[first + k];
            ASSERT_EQ(rows_of(row), std::int64_t(items.size()));
            EXPECT_EQ(row.shape(), row_shape(items)) << "row " << first + k;
            for (std::size_t j = 0; j < items.size(); ++j) {
                EXPECT_EQ(row[j].shape(), items[j].shape) << "row " << first + k << " item " << j;
                EXPECT_EQ(row[j].dtype(), nd::dtype::int32);
            }
        }
    }

    // Items of a bytes read come out as stored, with dtype bytes and possibly still compressed, so
    // they are unpacked before the comparison.
    static void expect_bytes(const nd::array& rows, const sequences& s, std::size_t first, std::size_t count,
                             std::uint8_t sample_compression)
    {
        ASSERT_EQ(rows_of(rows), std::int64_t(count));
        for (std::size_t k = 0; k < count; ++k) {
            const nd::array row = rows[k];
            const auto& items = s.items[first + k];
            ASSERT_EQ(rows_of(row), std::int64_t(items.size()));
            for (std::size_t j = 0; j < items.size(); ++j) {
                EXPECT_EQ(row[j].dtype(), nd::dtype::bytes);
                EXPECT_EQ(unpacked(row[j], sample_compression), items[j].contents);
            }
        }
    }

    // Every read against the rows; single rows and items first.
    static void expect_rows(chunk_datafile_sequence_format_reader& reader, const sequences& s,
                            std::uint8_t sample_compression)
    {
        const std::size_t n = s.items.size();
        // Row and item reads have to come before the bulk value reads: those switch a partial
        // reader to whole-chunk mode, and the piecewise path would no longer be tried. The shape
        // reads after this loop leave the mode alone.
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << i);
            const auto row = std::int32_t(i);
            const nd::array values = await(reader.value(row));
            const nd::array shapes = await(reader.shape(row));
            const nd::array stored = await(reader.bytes(row));
            ASSERT_EQ(rows_of(values), std::int64_t(s.items[i].size()));
            ASSERT_EQ(rows_of(shapes), std::int64_t(s.items[i].size()));
            EXPECT_EQ(shapes.shape(), row_shape(s.items[i]));
            ASSERT_EQ(rows_of(stored), std::int64_t(s.items[i].size()));
            for (std::size_t j = 0; j < s.items[i].size(); ++j) {
                const auto& expected = s.items[i][j];
                const auto item = std::int32_t(j);
                EXPECT_EQ(item_bytes(values[j]), expected.contents);
                EXPECT_EQ(item_bytes(await(reader.sub_value(row, item))), expected.contents);
                EXPECT_EQ(shapes[j].shape(), expected.shape);
                EXPECT_EQ(await(reader.sub_shape(row, item)).shape(), expected.shape);
                EXPECT_EQ(unpacked(stored[j], sample_compression), expected.contents);
                EXPECT_EQ(unpacked(await(reader.sub_bytes(row, item)), sample_compression), expected.contents);
            }
        }
        expect_shapes(await(reader.all_shapes()), s, 0, n);
        expect_shapes(await(reader.range_shapes(2, 5)), s, 2, 3);
        expect_values(await(reader.all_values()), s, 0, n);
        // Covers every range, empty ones included: for five rows that is 6 + 5 + 4 + 3 + 2 + 1 =
        // 21 pairs, from 0 to 0 up to 5 to 5.
        for (std::int32_t first = 0; first <= std::int32_t(n); ++first) {
            for (std::int32_t end = first; end <= std::int32_t(n); ++end) {
                SCOPED_TRACE(testing::Message() << "rows " << first << " to " << end);
                expect_values(await(reader.range_values(first, end)), s, std::size_t(first), std::size_t(end - first));
            }
        }
        expect_bytes(await(reader.all_bytes()), s, 0, n, sample_compression);
        expect_bytes(await(reader.range_bytes(0, 2)), s, 0, 2, sample_compression);
        EXPECT_EQ(rows_of(await(reader.range_values(3, 3))), 0);
    }

    // Declared ahead of files_, so it is constructed first and destroyed last, after the members
    // of derived fixtures too.
    datafile_test::with_background_queue queue_;
    memory_datafiles files_;
};

TEST_F(sequence_datafile_reader_test, every_read_gives_the_written_sequences)
{
    struct read_case {
        std::uint8_t chunk;
        std::uint8_t sample;
        chunk_access_mode mode;
        // What the stored items carry: a chunk-compressed writer does not
        // compress samples.
        std::uint8_t stored_sample;
    };
    // Partial mode is paired only with uncompressed chunks here. The last case asks for both
    // compressions and expects the items uncompressed, since the chunk compression is the one that
    // applies.
    const std::vector<read_case> cases = {
        {0, 0, chunk_access_mode::partial, 0},       {0, 0, chunk_access_mode::whole_chunk, 0},
        {10, 0, chunk_access_mode::whole_chunk, 0},  {18, 0, chunk_access_mode::whole_chunk, 0},
        {0, 10, chunk_access_mode::partial, 10},     {0, 10, chunk_access_mode::whole_chunk, 10},
        {10, 10, chunk_access_mode::whole_chunk, 0},
    };
    const sequences s = mixed_sequences();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "compressions " << int(c.chunk) << "/" << int(c.sample) << ", mode "
                                        << int(c.mode));
        const auto reader = open(write(s, c.chunk, c.sample), c.mode);
        expect_rows(*reader, s, c.stored_sample);
        EXPECT_EQ(reader->mode(), chunk_access_mode::whole_chunk);
        // The mode has switched by now, yet has_partial_chunk() still tells that the reader
        // started in partial mode on an uncompressed chunk.
        EXPECT_EQ(reader->has_partial_chunk(), c.mode == chunk_access_mode::partial && c.chunk == 0);
    }
}

// A chunk-compressed reader weighs its stored bytes until it has loaded its
// chunk, then the bytes it decoded (see the reader cache).
TEST_F(sequence_datafile_reader_test, a_chunk_compressed_reader_weighs_its_stored_bytes_until_it_holds_the_decoded_ones)
{
    sequences s;
    icm::vector<nd::array> rows;
    // Four items of eight int32 values make 4 * 8 * 4 = 128 bytes a row, and 500 rows make 64000
    // bytes. Zeros compress to far less, which sets the stored and the decoded size clearly apart.
    const bytes zeros(4 * 8 * 4, 0);
    for (int r = 0; r < 500; ++r) {
        rows.push_back(nd::adapt_buffer(base::read_buffer::copy_of(std::span<const std::uint8_t>(zeros)),
                                        icm::shape{4, 8}, nd::dtype::int32));
        s.items.push_back(std::vector<item>(4, item{bytes(8 * 4, 0), icm::shape{8}}));
    }
    s.rows = nd::impl::make_dynamic_array(std::move(rows));
    const datafile file = write(s, 10, 0);
    const auto reader = make_datafile_reader(file->format, file, files_.reader());
    EXPECT_EQ(reader->memory_estimate(), file->bytes);
    // The reference form of dynamic_cast throws std::bad_cast if the factory made another kind of
    // reader, which fails the test.
    const auto& sequence_reader = dynamic_cast<chunk_datafile_sequence_format_reader&>(*reader);
    expect_values(await(reader->all_values()), s, 0, s.items.size());
    EXPECT_GE(reader->memory_estimate(), 500 * zeros.size());
    EXPECT_GT(reader->memory_estimate(), 4 * file->bytes);
    EXPECT_EQ(reader->memory_estimate(), sequence_reader.fetched_bytes());
}

TEST_F(sequence_datafile_reader_test, rows_without_items_read_as_empty_sequences)
{
    const sequences s = mixed_sequences();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        SCOPED_TRACE(int(mode));
        const auto reader = open(write(s, 0, 0), mode);
        // Row 1 has no items; rows -1 and 5 are no sequence of the chunk.
        // The values of none are an empty array of the column's dtype, as
        // they were written; shapes and bytes are the empty uint8 list.
        for (const std::int32_t row : {1, -1, 5}) {
            const nd::array values = await(reader->value(row));
            EXPECT_EQ(rows_of(values), 0) << row;
            EXPECT_EQ(values.ndim(), 1) << row;
            EXPECT_EQ(values.dtype(), nd::dtype::int32) << row;
            for (const nd::array& empty : {await(reader->shape(row)), await(reader->bytes(row))}) {
                EXPECT_EQ(rows_of(empty), 0) << row;
                EXPECT_EQ(empty.ndim(), 1) << row;
                EXPECT_EQ(empty.dtype(), nd::dtype::uint8) << row;
            }
        }
    }
}

TEST_F(sequence_datafile_reader_test, items_outside_a_sequence_fail_their_promise)
{
    const sequences s = mixed_sequences();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        SCOPED_TRACE(int(mode));
        const auto reader = open(write(s, 0, 0), mode);
        // Row 0 has items 0 to 2, so 3 and -1 miss on either side; row 1 has no items, and row 7
        // does not exist.
        const std::vector<std::pair<std::int32_t, std::int32_t>> outside = {{0, 3}, {0, -1}, {1, 0}, {7, 0}};
        // With five rows an end may be at most 5, so 6 is one too far, and {2, 1} ends before it
        // starts. A bad range is reported as index_out_of_bounds, a bad item as chunk_corrupted.
        const std::vector<std::pair<std::int32_t, std::int32_t>> outside_ranges = {
            {4, 6}, {-1, 1}, {2, 1}, {0, std::int32_t(s.items.size()) + 1}};
        for (const auto& [row, item] : outside) {
            SCOPED_TRACE(testing::Message() << "row " << row << ", item " << item);
            EXPECT_THROW((void)await(reader->sub_value(row, item)), chunk_format::chunk_corrupted);
            EXPECT_THROW((void)await(reader->sub_shape(row, item)), chunk_format::chunk_corrupted);
            EXPECT_THROW((void)await(reader->sub_bytes(row, item)), chunk_format::chunk_corrupted);
        }
        EXPECT_THROW((void)await(reader->range_shapes(4, 6)), nd::index_out_of_bounds);
        for (const auto& [first, end] : outside_ranges) {
            SCOPED_TRACE(testing::Message() << "rows " << first << " to " << end);
            EXPECT_THROW((void)await(reader->range_values(first, end)), nd::index_out_of_bounds);
        }
        // The failures above must not spoil the reader: item 2, the last one of row 0, still
        // reads.
        EXPECT_EQ(item_bytes(await(reader->sub_value(0, 2))), s.items[0][2].contents);
    }
}

TEST_F(sequence_datafile_reader_test, partial_mode_reads_pieces_and_only_bulk_values_and_bytes_switch)
{
    const sequences s = mixed_sequences();
    const datafile file = write(s, 0, 0);
    // Each bulk read gets a fresh reader, because once a reader has switched, a second bulk read
    // could not show a switch of its own.
    for (const std::string bulk : {"range_values", "all_values", "range_bytes", "all_bytes"}) {
        SCOPED_TRACE(bulk);
        // Records the byte ranges asked of the storage, so the test can tell a real read from an
        // answer out of data already held.
        auto counting = std::make_shared<test_support::counting_reader>(files_.reader(), "mem://counting");
        const auto reader = open(file, chunk_access_mode::partial, counting);
        (void)await(reader->value(0));
        // The header, then one piece holding every item of this small chunk.
        const auto ranges = counting->ranges();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0], (storage::byte_range{0, 32768}));
        (void)await(reader->sub_value(4, 1));
        (void)await(reader->bytes(2));
        (void)await(reader->sub_bytes(3, 0));
        (void)await(reader->shape(3));
        (void)await(reader->sub_shape(0, 1));
        (void)await(reader->all_shapes());
        (void)await(reader->range_shapes(0, 2));
        // Still two reads: the items lie in the piece already held, and the shapes needed no read
        // of their own.
        EXPECT_EQ(counting->ranges().size(), 2u);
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
        EXPECT_EQ(reader->mode(), chunk_access_mode::whole_chunk);
        // The whole chunk was read once, as one object.
        ASSERT_EQ(counting->ranges().size(), 3u);
        EXPECT_EQ(counting->ranges()[2], storage::whole_object);
    }
}

TEST_F(sequence_datafile_reader_test, a_header_longer_than_the_first_read_is_completed_by_further_reads)
{
    // 3000 rows alternating between one and two items: as many sequence
    // runs, 36000 bytes of sequence table.
    icm::vector<nd::array> rows;
    sequences s;
    std::int32_t next = 0;
    for (std::int64_t i = 0; i < 3000; ++i) {
        // Neighbouring rows have different counts, 1 for even i and 2 for odd, so no two of them
        // can share a run. The total is 1500 + 3000 = 4500 items.
        const std::int64_t count = 1 + i % 2;
        rows.push_back(int32_array(icm::shape{count, 1}, next));
        std::vector<item> items;
        for (std::int64_t j = 0; j < count; ++j) {
            items.push_back({int32_bytes(1, next++), icm::shape{1}});
        }
        s.items.push_back(std::move(items));
    }
    s.rows = nd::impl::make_dynamic_array(std::move(rows));
    const datafile file = write(s, 0, 0);
    auto counting = std::make_shared<test_support::counting_reader>(files_.reader(), "mem://counting");
    // Only the partial reader goes through the counter, so the ranges checked below are its alone.
    const auto partial = open(file, chunk_access_mode::partial, counting);
    const auto whole = open(file, chunk_access_mode::whole_chunk);
    expect_shapes(await(partial->all_shapes()), s, 0, 3000);
    const auto ranges = counting->ranges();
    // The 36000 bytes of table do not fit into the first 32768, so at least one more read is due.
    // The upper bound keeps the header from being fetched in many small steps.
    ASSERT_GE(ranges.size(), 2u);
    ASSERT_LE(ranges.size(), 4u);
    EXPECT_EQ(ranges[0], (storage::byte_range{0, 32768}));
    // The second read goes on where the first ended, with no gap and no byte fetched twice.
    EXPECT_EQ(ranges[1].first, 32768);
    for (const std::int32_t row : {0, 1, 1500, 2999}) {
        EXPECT_EQ(bytes_of(await(partial->value(row))), bytes_of(await(whole->value(row)))) << row;
        expect_values(await(whole->range_values(row, row + 1)), s, std::size_t(row), 1);
    }
}

TEST_F(sequence_datafile_reader_test, a_datafile_inside_a_larger_object_reads_its_own_bytes)
{
    const sequences s = mixed_sequences();
    for (const auto& [chunk, sample, mode] :
         {std::tuple<std::uint8_t, std::uint8_t, chunk_access_mode>{0, 0, chunk_access_mode::partial},
          {0, 10, chunk_access_mode::partial},
          {0, 0, chunk_access_mode::whole_chunk},
          {18, 0, chunk_access_mode::whole_chunk}}) {
        SCOPED_TRACE(testing::Message() << int(chunk) << "/" << int(sample) << ", mode " << int(mode));
        const datafile file = write(s, chunk, sample);
        const bytes inner = files_.stored(file->path);
        // More than 32768, the size of the first read, so a reader that forgot the offset would
        // see no byte of its own datafile in that read.
        const std::size_t before = 33000;
        files_.put("shared/segment", embedded(inner, before, 40000));
        const auto reader = open(file, mode, nullptr, "shared/segment", before, inner.size());
        // Passing sample as the stored compression works because the one chunk-compressed case
        // here has sample 0; with both set, the items would come back uncompressed.
        expect_rows(*reader, s, sample);
    }
}

TEST_F(sequence_datafile_reader_test, more_sequences_than_the_datafile_has_rows_are_refused)
{
    const sequences s = mixed_sequences();
    const datafile file = write(s, 0, 0);
    const auto& f = std::get<chunk_datafile_sequence_format>(file->format);
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        // The chunk holds five sequences while the reader is told three. Even row 0, which lies
        // within both counts, must then fail.
        const auto reader = std::make_shared<chunk_datafile_sequence_format_reader>(file->path, files_.reader(), f.type,
                                                                                    0, 0, file->bytes, 3, mode);
        EXPECT_THROW((void)await(reader->value(0)), chunk_format::chunk_corrupted) << int(mode);
    }
}

TEST_F(sequence_datafile_reader_test, truncated_chunks_fail_every_read_that_needs_the_missing_bytes)
{
    const sequences s = mixed_sequences();
    for (const std::uint8_t chunk : {std::uint8_t{0}, std::uint8_t{10}}) {
        const datafile file = write(s, chunk, 0);
        const bytes whole = files_.stored(file->path);
        const auto& f = std::get<chunk_datafile_sequence_format>(file->format);
        // Tries each proper prefix, from 0 bytes to one short of the full size, so the cut falls
        // at each point of the header and of the items.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(testing::Message()
                         << "chunk compression " << int(chunk) << ", " << length << " of " << whole.size() << " bytes");
            const bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
            files_.put("cut/alone", cut);
            // The same cut at offset 9 of a shared object, where the reader has to go by the
            // offset and length it is given.
            files_.put("cut/shared", embedded(cut, 9, 100));
            const auto mode = chunk == 0 ? chunk_access_mode::partial : chunk_access_mode::whole_chunk;
            using placement = std::tuple<std::string, std::uint64_t, std::uint64_t>;
            for (const auto& [path, offset, stored] :
                 {placement{"cut/alone", 0, 0}, placement{"cut/shared", 9, length}}) {
                // The standalone placement passes a length of 0 for the whole object, so an empty
                // cut inside a shared object cannot be told apart by its length and is skipped.
                if (offset != 0 && length == 0) {
                    continue;
                }
                // The reader is told the cut length as the datafile's size but still five rows, so
                // the row count gives no hint of the loss.
                const auto reader = std::make_shared<chunk_datafile_sequence_format_reader>(
                    path, files_.reader(), f.type, f.chunk_compression, f.sample_compression, length, 5, mode, offset,
                    stored);
                // The last row's last item ends the chunk: it is always cut.
                expect_bad_bytes_error([&] { return await(reader->value(4)); });
                expect_bad_bytes_error([&] { return await(reader->sub_bytes(4, 1)); });
                expect_bad_bytes_error([&] { return await(reader->all_values()); });
            }
        }
    }
}

// One header byte at a time set to 0xFF: each read gives what the intact
// datafile gives, or fails with one of the errors of bad stored bytes.
TEST_F(sequence_datafile_reader_test, damaged_header_bytes_give_the_right_rows_or_a_named_error)
{
    const sequences s = mixed_sequences();
    const datafile file = write(s, 0, 0);
    const bytes good = files_.stored(file->path);
    // Neither compression is used, so the items end the chunk as 4 * 22 = 88 raw bytes and the
    // rest is header. Item bytes are left alone, since every int32 pattern is a valid value and a
    // change there need not raise an error.
    const std::size_t header = good.size() - 4 * 22; // 22 int32 values of items
    const auto& f = std::get<chunk_datafile_sequence_format>(file->format);
    // A read of shapes alone gives the shape table as stored: nothing else
    // in the datafile vouches for it, so only its errors are checked.
    struct read_case {
        std::string name;
        // A plain function pointer; the unary + below turns each captureless lambda into one.
        // Results are texts, so that reads of different kinds can be compared in the same way.
        std::string (*text)(chunk_datafile_sequence_format_reader&);
        bool vouched;
    };
    // The read of all values comes last because it switches a partial reader to whole-chunk mode;
    // run earlier, it would keep the others from being tried in partial mode.
    const std::vector<read_case> reads = {
        {"value(4)", +[](chunk_datafile_sequence_format_reader& r) { return rows_text(await(r.value(4))); }, true},
        {"sub_value(2, 1)",
         +[](chunk_datafile_sequence_format_reader& r) { return sample_text(await(r.sub_value(2, 1))); }, true},
        {"all_shapes",
         +[](chunk_datafile_sequence_format_reader& r) { return rows_text(await(r.all_shapes()), false); }, false},
        {"all_values",
         +[](chunk_datafile_sequence_format_reader& r) {
             const nd::array all = await(r.all_values());
             std::string text;
             for (std::int64_t i = 0; i < rows_of(all); ++i) {
                 // The bar marks where a row ends, so items that slid from one row into the next
                 // change the text.
                 text += rows_text(all[std::uint64_t(i)]) + "|";
             }
             return text;
         },
         true},
    };
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        files_.put("intact", good);
        const auto intact = std::make_shared<chunk_datafile_sequence_format_reader>("intact", files_.reader(), f.type,
                                                                                    0, 0, good.size(), 5, mode);
        for (std::size_t at = 0; at < header; ++at) {
            bytes damaged = good;
            damaged[at] = 0xFF;
            files_.put("damaged", damaged);
            // Opened anew for each position, after the altered bytes are stored, so nothing read
            // for an earlier position is reused.
            const auto reader = std::make_shared<chunk_datafile_sequence_format_reader>(
                "damaged", files_.reader(), f.type, 0, 0, damaged.size(), 5, mode);
            for (const auto& read : reads) {
                SCOPED_TRACE(testing::Message() << "byte " << at << ", mode " << int(mode) << ", " << read.name);
                // Holds the text, or nothing if the read ended in one of the accepted errors.
                // Succeeding is not enough where vouched is set: the text must then match the
                // intact reader's.
                const auto got = value_or_bad_bytes_error([&] { return read.text(*reader); });
                if (got && read.vouched) {
                    EXPECT_EQ(*got, read.text(*intact));
                }
            }
        }
    }
}

// Adds a storage reader that holds requests until the test serves or fails them, so the states
// between request and answer can be looked at.
class gated_sequence_reader_test : public sequence_datafile_reader_test {
protected:
    reader_ptr open_gated(const datafile& file, chunk_access_mode mode)
    {
        // Replaces the gate of an earlier pass, so read counts start from zero for each reader
        // opened.
        gate_ = std::make_shared<chunk_test::gated_reader>(buffer_of(files_.stored(file->path)));
        return open(file, mode, gate_, {}, 0, file->bytes);
    }

    template <typename T>
    T serve_and_await(async::promise<T> p)
    {
        // One round may not be enough: reading values in partial mode takes the header first and
        // then a piece with the items, so a new request can appear after one is served. The limit
        // of 10000 rounds, each with a pause of 1 ms, keeps a stuck read from looping here
        // forever.
        for (int i = 0; i < 10000 && !p.is_ready(); ++i) {
            gate_->serve_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return await(std::move(p));
    }

    std::shared_ptr<chunk_test::gated_reader> gate_;
};

TEST_F(gated_sequence_reader_test, the_reader_is_busy_while_its_chunk_loads)
{
    const sequences s = mixed_sequences();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        SCOPED_TRACE(int(mode));
        const auto reader = open_gated(write(s, 0, 0), mode);
        EXPECT_FALSE(reader->is_busy());
        // Both promises are taken before anything is served, which is what lets the second request
        // join the load of the first.
        auto first = reader->shape(2);
        auto second = reader->sub_shape(2, 1);
        EXPECT_TRUE(reader->is_busy());
        // Both requests share one read.
        EXPECT_EQ(gate_->read_count(), 1u);
        EXPECT_EQ(serve_and_await(std::move(first))[1].shape(), s.items[2][1].shape);
        EXPECT_EQ(serve_and_await(std::move(second)).shape(), s.items[2][1].shape);
        EXPECT_FALSE(reader->is_busy());
        // Answering both took no further read, in partial mode too, because shapes do not need the
        // items themselves.
        EXPECT_EQ(gate_->read_count(), 1u);
    }
}

TEST_F(gated_sequence_reader_test, a_pending_read_keeps_its_reader_alive)
{
    const sequences s = mixed_sequences();
    auto reader = open_gated(write(s, 0, 10), chunk_access_mode::partial);
    const std::weak_ptr<chunk_datafile_sequence_format_reader> weak = reader;
    auto pending = reader->value(0);
    // Drops the test's own reference while the read is held in the gate; what remains is the
    // reference kept by the pending read, seen through the weak pointer.
    reader.reset();
    EXPECT_FALSE(weak.expired());
    const nd::array values = serve_and_await(std::move(pending));
    ASSERT_EQ(rows_of(values), 3);
    EXPECT_EQ(bytes_of(values[2]), s.items[0][2].contents);
}

TEST_F(gated_sequence_reader_test, a_failed_load_is_read_again_by_the_next_request)
{
    // A failed read is not kept: the next request reads again, fails while
    // the storage does, and gets the items written once it answers.
    const sequences s = mixed_sequences();
    for (const auto mode : {chunk_access_mode::partial, chunk_access_mode::whole_chunk}) {
        SCOPED_TRACE(int(mode));
        const auto reader = open_gated(write(s, 0, 0), mode);
        auto first = reader->value(0);
        ASSERT_EQ(gate_->read_count(), 1u);
        gate_->fail_all("storage is down");
        EXPECT_EQ(test_support::failure_text<std::runtime_error>(std::move(first)), "storage is down");
        EXPECT_FALSE(reader->is_busy());
        // A different kind of read, and of a row without items, still has to go back to storage,
        // as the failed load left nothing to answer from.
        auto shape = reader->shape(1);
        ASSERT_EQ(gate_->read_count(), 2u);
        // The retry starts over with the same range as the first attempt.
        EXPECT_EQ(gate_->nth(1).range, gate_->nth(0).range);
        gate_->fail_all("storage is down");
        EXPECT_EQ(test_support::failure_text<std::runtime_error>(std::move(shape)), "storage is down");
        EXPECT_FALSE(reader->is_busy());
        const nd::array values = serve_and_await(reader->value(2));
        ASSERT_EQ(rows_of(values), std::int64_t(s.items[2].size()));
        for (std::size_t j = 0; j < s.items[2].size(); ++j) {
            EXPECT_EQ(bytes_of(values[std::int64_t(j)]), s.items[2][j].contents) << j;
        }
        // Row 0, whose first request failed, reads normally now without the reader having been
        // reopened.
        EXPECT_EQ(serve_and_await(reader->value(0))[1].shape(), s.items[0][1].shape);
        EXPECT_FALSE(reader->is_busy());
    }
}

} // namespace
