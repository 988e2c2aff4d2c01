/*
 * Checks how the position of equally sized rows is worked out from the first bytes of a stored
 * chunk, so that a row can be found by offset and width alone. Chunks come from the real writer
 * through the fixture, or are laid out byte by byte where a long header is needed. One path hands
 * the header bytes over directly and the other fetches them through a reader callback, and the
 * direct path serves as the reference for the other. Damaged, cut and mismatched input must give
 * no layout or one that stays inside the chunk. The last test covers the earlier decision, made
 * from the format alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "chunk_reader_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "morvenic_core/datafile/plain_chunk_rows.hpp"

namespace {

using namespace morvenic_core;
using namespace chunk_reader_test;

constexpr auto lz4 = codecs::compression_byte(codecs::compression::lz4);

class plain_chunk_rows_test : public ::testing::Test {
protected:
    // The stored bytes of one chunk of `rows` written with the writer of the
    // first chunk layout.
    bytes chunk_of(const nd::type& type, const nd::array& rows, std::int32_t count)
    {
        // Both zeros leave compression off and false means the rows are not sequences, so the
        // values stand in the file as plain bytes. `count` has to be the number of rows in `rows`,
        // and all of them go to one file.
        const auto file = files_.write(chunk_datafile_format{type, 0, 0, false}, rows, count);
        return files_.stored(file->path);
    }

    // Declared before `files_`, so the queue is constructed first and destroyed last.
    datafile_test::with_background_queue queue_;
    memory_datafiles files_;
};

std::optional<plain_chunk_rows> layout_of(const bytes& chunk, nd::dtype dtype, std::uint32_t rows)
{
    // Only the leading bytes are handed over, while the full chunk size is passed separately. The
    // rows' end can then be checked against the size even when the rows lie beyond the probe.
    const auto probe = std::min<std::size_t>(chunk.size(), plain_chunk_header_probe);
    return plain_chunk_rows_of(std::span<const std::uint8_t>(chunk.data(), probe), dtype, rows, chunk.size());
}

TEST_F(plain_chunk_rows_test, written_rows_of_a_fixed_shape_lie_where_the_layout_says)
{
    struct written {
        const char* name;
        icm::shape row_shape;
        std::int32_t rows;
    };
    for (const auto& c : {written{"scalars", icm::shape{}, 1000}, written{"one scalar", icm::shape{}, 1},
                          written{"rows of three", icm::shape{3}, 40}, written{"rows of 2x2", icm::shape{2, 2}, 7}}) {
        SCOPED_TRACE(c.name);
        // The row count goes in front of the row shape: 7 rows of 2x2 become extents 7, 2, 2 with
        // 28 values, and each row takes 4 x 4 = 16 bytes. A scalar row has an empty shape whose
        // volume is 1, hence 4 bytes.
        std::vector<std::int64_t> extents{c.rows};
        extents.insert(extents.end(), c.row_shape.begin(), c.row_shape.end());
        const icm::shape all{std::span<const std::int64_t>(extents)};
        const auto chunk = chunk_of(nd::type(nd::dtype::int32, c.row_shape), int32_array(all, 100), c.rows);
        const auto layout = layout_of(chunk, nd::dtype::int32, static_cast<std::uint32_t>(c.rows));
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->row_shape, c.row_shape);
        const auto values_per_row = static_cast<std::uint64_t>(c.row_shape.volume());
        EXPECT_EQ(layout->row_bytes, values_per_row * 4);
        // Has to stop the test on failure, because the comparison below reads as many chunk bytes
        // as `expected` holds without checking the chunk's end.
        ASSERT_LE(layout->first_row_offset + layout->row_bytes * static_cast<std::uint64_t>(c.rows), chunk.size());
        // Every value where the layout puts it, as written.
        const bytes expected = int32_bytes(all.volume(), 100);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), chunk.begin() + layout->first_row_offset));
    }
}

TEST_F(plain_chunk_rows_test, chunks_whose_rows_are_not_back_to_back_have_no_layout)
{
    // Rows of different lengths.
    icm::vector<nd::array> ragged;
    ragged.push_back(int32_array(icm::shape{2}, 1));
    ragged.push_back(int32_array(icm::shape{3}, 3));
    const auto ragged_chunk =
        chunk_of(nd::type(nd::dtype::int32, 1), nd::impl::make_dynamic_array(std::move(ragged)), 2);
    EXPECT_FALSE(layout_of(ragged_chunk, nd::dtype::int32, 2).has_value());

    const auto chunk = chunk_of(nd::type(nd::dtype::int32, icm::shape{}), int32_array(icm::shape{50}, 0), 50);
    // Shows that the unchanged arguments do give a layout, so each refusal below comes from the
    // one argument that differs.
    ASSERT_TRUE(layout_of(chunk, nd::dtype::int32, 50).has_value());
    // Row counts the chunk does not hold; a dtype of another width.
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int32, 49).has_value());
    // The count must match exactly. 49 rows would still fit inside the bytes, yet they are refused
    // just like 51.
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int32, 51).has_value());
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int64, 50).has_value());
    EXPECT_FALSE(layout_of(chunk, nd::dtype::str, 50).has_value());
    // A chunk whose rows run past its bytes.
    const auto probe = std::min<std::size_t>(chunk.size(), plain_chunk_header_probe);
    // The header bytes are the same as before and only the stated size is one less, so the last of
    // the 50 rows no longer fits.
    EXPECT_FALSE(
        plain_chunk_rows_of(std::span<const std::uint8_t>(chunk.data(), probe), nd::dtype::int32, 50, chunk.size() - 1)
            .has_value());
}

TEST_F(plain_chunk_rows_test, cut_and_damaged_headers_never_give_rows_outside_the_chunk)
{
    const auto chunk = chunk_of(nd::type(nd::dtype::int32, icm::shape{}), int32_array(icm::shape{64}, 0), 64);
    const auto layout = layout_of(chunk, nd::dtype::int32, 64);
    ASSERT_TRUE(layout.has_value());
    const auto header_bytes = static_cast<std::size_t>(layout->first_row_offset);
    for (std::size_t cut = 0; cut < header_bytes; ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const bytes cut_chunk(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
        // Called directly with the full chunk size. Through `layout_of` the cut length would also
        // become the chunk size, and a refusal could then come from the rows not fitting instead
        // of from the incomplete header.
        EXPECT_FALSE(plain_chunk_rows_of(cut_chunk, nd::dtype::int32, 64, chunk.size()).has_value());
    }
    for (std::size_t at = 0; at < header_bytes; ++at) {
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(flip));
            bytes damaged = chunk;
            damaged[at] ^= flip;
            const auto found = layout_of(damaged, nd::dtype::int32, 64);
            // A changed byte may still leave a readable header, so both outcomes are accepted.
            // What must hold is that 64 rows of 4 bytes, 256 in all, end within the chunk.
            if (found) {
                EXPECT_LE(found->first_row_offset + found->row_bytes * 64, damaged.size());
                EXPECT_EQ(found->row_bytes, 4u);
            }
        }
    }
}

// Appends `value` in the stored order (little-endian).
void put_u32(bytes& out, std::uint32_t value)
{
    // The lowest byte goes first: 1000 is 0x3E8 and is written as E8 03 00 00.
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
}

// A chunk of `rows` int32 scalars (row k holds k) whose header gives one
// byte run per row: a plain chunk with a header of 22 + 12 x rows bytes,
// written byte by byte from the layout.
bytes chunk_with_a_run_per_row(std::uint32_t rows)
{
    const std::string_view version = "4.7.4";
    bytes out;
    // The 22 bytes are one length byte, five version characters and four 32-bit fields. With 1000
    // rows the header takes 12022 bytes and the values 4000 more.
    out.reserve(22 + 16 * std::size_t{rows});
    out.push_back(static_cast<std::uint8_t>(version.size()));
    for (const char c : version) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    put_u32(out, 1);        // shape runs
    put_u32(out, 1);        // shape columns: no extents, the last index
    // The last row is inclusive, so `rows` must be at least 1; zero would wrap round to the
    // largest 32-bit value.
    put_u32(out, rows - 1); // the run's last row
    put_u32(out, rows);     // byte runs
    for (std::uint32_t k = 0; k < rows; ++k) {
        put_u32(out, 4);     // length
        // Starts count from the first value byte, not from the start of the chunk. Row k begins at
        // 4k, right where row k - 1 ends, so the rows are still back to back although each has its
        // own run.
        put_u32(out, 4 * k); // start
        put_u32(out, k);     // last row
    }
    for (std::uint32_t k = 0; k < rows; ++k) {
        put_u32(out, k);
    }
    return out;
}

// Reads the first bytes of `chunk`, recording the length of each read;
// the read numbered `failing` (from 0) fails.
struct recorded_reads {
    // Keeps a reference to the chunk, so the chunk must outlive this object. The default of -1
    // matches no read number, so no read is made to fail.
    explicit recorded_reads(const bytes& of, int fails = -1) : chunk(of), failing(fails) {}

    const bytes& chunk;
    int failing;
    std::vector<std::size_t> lengths;

    chunk_prefix_reader reader()
    {
        // Captures `this`, so the object must stay in place while the reader is used. Each call
        // copies from byte 0 again, which is why a second read asks for the whole probe and not
        // for the remainder.
        return [this](std::span<std::uint8_t> destination) {
            // Recorded before the failure check, so a failed read counts too and the index of the
            // current read is the new length minus one.
            lengths.push_back(destination.size());
            if (static_cast<int>(lengths.size()) - 1 == failing || destination.size() > chunk.size()) {
                return false;
            }
            std::memcpy(destination.data(), chunk.data(), destination.size());
            return true;
        };
    }
};

TEST_F(plain_chunk_rows_test, a_short_first_read_gives_the_layout_the_whole_probe_gives)
{
    struct read_case {
        const char* name;
        bytes chunk;
        nd::dtype dtype;
        std::uint32_t rows;
        // The lengths of the reads, in order.
        std::vector<std::size_t> reads;
    };
    const auto scalars = chunk_of(nd::type(nd::dtype::int32, icm::shape{}), int32_array(icm::shape{30000}, 0), 30000);
    const auto small = chunk_of(nd::type(nd::dtype::int32, icm::shape{}), int32_array(icm::shape{50}, 0), 50);
    const auto long_header = chunk_with_a_run_per_row(1000);
    // Row lengths alternate between 1 and 2 values, so no single row width fits.
    const auto ragged = [&] {
        icm::vector<nd::array> rows;
        for (std::int64_t k = 0; k < 2000; ++k) {
            rows.push_back(int32_array(icm::shape{1 + k % 2}, 1));
        }
        return chunk_of(nd::type(nd::dtype::int32, 1), nd::impl::make_dynamic_array(std::move(rows)), 2000);
    }();
    // These hold the cases to their names if the read sizes change: the long chunks must exceed
    // the first read for a second one to be possible, and the small one must fit within it.
    ASSERT_GT(scalars.size(), plain_chunk_header_probe);
    ASSERT_GT(long_header.size(), plain_chunk_header_first_read);
    ASSERT_LT(small.size(), plain_chunk_header_first_read);
    ASSERT_GT(ragged.size(), plain_chunk_header_first_read);
    constexpr auto first = static_cast<std::size_t>(plain_chunk_header_first_read);
    const auto whole = [](const bytes& b) { return std::min<std::size_t>(b.size(), plain_chunk_header_probe); };
    // Finding no layout in the first bytes is not final. The ragged chunk and the wrong row count
    // are refused only after the whole probe has been read, while a short header is settled by one
    // read.
    for (const auto& c : {
             read_case{"a long chunk, a short header", scalars, nd::dtype::int32, 30000, {first}},
             read_case{"a chunk shorter than the first read", small, nd::dtype::int32, 50, {small.size()}},
             read_case{"a header longer than the first read",
                       long_header,
                       nd::dtype::int32,
                       1000,
                       {first, whole(long_header)}},
             read_case{"rows not back to back", ragged, nd::dtype::int32, 2000, {first, whole(ragged)}},
             read_case{
                 "a row count the chunk does not hold", scalars, nd::dtype::int32, 29999, {first, whole(scalars)}},
         }) {
        SCOPED_TRACE(c.name);
        recorded_reads reads(c.chunk);
        const auto found = read_plain_chunk_rows(reads.reader(), c.dtype, c.rows, c.chunk.size());
        // The outer optional is empty when a read fails; the inner one is empty when the bytes
        // were read but give no layout.
        ASSERT_TRUE(found.has_value());
        const auto expected = layout_of(c.chunk, c.dtype, c.rows);
        ASSERT_EQ(found->has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ((*found)->first_row_offset, expected->first_row_offset);
            EXPECT_EQ((*found)->row_bytes, expected->row_bytes);
            EXPECT_EQ((*found)->row_shape, expected->row_shape);
        }
        EXPECT_EQ(reads.lengths, c.reads);
    }
    // The hand-written chunk's rows lie where its layout says, each holding
    // its index.
    const auto layout = layout_of(long_header, nd::dtype::int32, 1000);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->first_row_offset, 22u + 12u * 1000u);
    for (std::uint32_t k = 0; k < 1000; ++k) {
        std::uint32_t value = 0;
        // Row k lies at 12022 + 4k, so row 3 is at 12034. These offsets are not multiples of 4, so
        // the value is copied out instead of being read through an integer pointer.
        std::memcpy(&value, long_header.data() + layout->first_row_offset + 4 * k, 4);
        ASSERT_EQ(value, k);
    }
}

TEST_F(plain_chunk_rows_test, a_failed_read_of_a_header_gives_nothing_and_the_next_read_finds_the_layout)
{
    const auto long_header = chunk_with_a_run_per_row(1000);
    const auto short_header =
        chunk_of(nd::type(nd::dtype::int32, icm::shape{}), int32_array(icm::shape{30000}, 0), 30000);
    // The short header is settled by its first read, so only read 0 can fail there. The long
    // header needs two, and either may fail.
    for (const auto& [chunk, rows, failing] : {std::tuple{&short_header, 30000u, 0}, std::tuple{&long_header, 1000u, 0},
                                               std::tuple{&long_header, 1000u, 1}}) {
        SCOPED_TRACE(testing::Message() << rows << " rows, read " << failing << " fails");
        recorded_reads failed(*chunk, failing);
        EXPECT_FALSE(read_plain_chunk_rows(failed.reader(), nd::dtype::int32, rows, chunk->size()).has_value());
        // Nothing is read after the failure: when read 1 fails, exactly two lengths are recorded.
        EXPECT_EQ(failed.lengths.size(), static_cast<std::size_t>(failing) + 1);
        // A fresh reader over the same chunk must succeed, so a failure must not be remembered as
        // the chunk having no layout.
        recorded_reads next(*chunk);
        const auto found = read_plain_chunk_rows(next.reader(), nd::dtype::int32, rows, chunk->size());
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->first_row_offset, layout_of(*chunk, nd::dtype::int32, rows)->first_row_offset);
    }
}

// Needs no writer or files, so it stands outside the fixture, under a suite name of its own
// because TEST and TEST_F cannot share one.
TEST(plain_chunk_rows, only_uncompressed_plain_formats_of_fixed_numeric_types_may_store_rows_plainly)
{
    struct format_case {
        const char* name;
        chunk_datafile_format format;
        bool plain;
    };
    // An empty shape fixes the row to one scalar. The last case gives the number 1 instead of a
    // shape, which sets how many dimensions a row has but not its length, so the row width is
    // unknown.
    const nd::type int32_scalar(nd::dtype::int32, icm::shape{});
    for (const auto& c : {
             format_case{"int32", {int32_scalar, 0, 0, false}, true},
             format_case{"float64 rows of 4", {nd::type(nd::dtype::float64, icm::shape{4}), 0, 0, false}, true},
             format_case{"bool", {nd::type(nd::dtype::boolean, icm::shape{}), 0, 0, false}, true},
             format_case{"chunk compression", {int32_scalar, lz4, 0, false}, false},
             format_case{"sample compression", {int32_scalar, 0, lz4, false}, false},
             format_case{"sequence", {int32_scalar, 0, 0, true}, false},
             format_case{"text", {nd::type(nd::dtype::str, icm::shape{}), 0, 0, false}, false},
             format_case{"rows of any length", {nd::type(nd::dtype::int32, 1), 0, 0, false}, false},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(may_store_rows_plainly(c.format), c.plain);
    }
}

} // namespace
