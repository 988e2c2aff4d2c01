#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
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
        const auto file = files_.write(chunk_datafile_format{type, 0, 0, false}, rows, count);
        return files_.stored(file->path);
    }

    datafile_test::with_background_queue queue_;
    memory_datafiles files_;
};

std::optional<plain_chunk_rows> layout_of(const bytes& chunk, nd::dtype dtype, std::uint32_t rows)
{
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
        std::vector<std::int64_t> extents{c.rows};
        extents.insert(extents.end(), c.row_shape.begin(), c.row_shape.end());
        const icm::shape all{std::span<const std::int64_t>(extents)};
        const auto chunk = chunk_of(nd::type(nd::dtype::int32, c.row_shape), int32_array(all, 100), c.rows);
        const auto layout = layout_of(chunk, nd::dtype::int32, static_cast<std::uint32_t>(c.rows));
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->row_shape, c.row_shape);
        const auto values_per_row = static_cast<std::uint64_t>(c.row_shape.volume());
        EXPECT_EQ(layout->row_bytes, values_per_row * 4);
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
    ASSERT_TRUE(layout_of(chunk, nd::dtype::int32, 50).has_value());
    // Row counts the chunk does not hold; a dtype of another width.
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int32, 49).has_value());
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int32, 51).has_value());
    EXPECT_FALSE(layout_of(chunk, nd::dtype::int64, 50).has_value());
    EXPECT_FALSE(layout_of(chunk, nd::dtype::str, 50).has_value());
    // A chunk whose rows run past its bytes.
    const auto probe = std::min<std::size_t>(chunk.size(), plain_chunk_header_probe);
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
        EXPECT_FALSE(plain_chunk_rows_of(cut_chunk, nd::dtype::int32, 64, chunk.size()).has_value());
    }
    for (std::size_t at = 0; at < header_bytes; ++at) {
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(flip));
            bytes damaged = chunk;
            damaged[at] ^= flip;
            const auto found = layout_of(damaged, nd::dtype::int32, 64);
            if (found) {
                EXPECT_LE(found->first_row_offset + found->row_bytes * 64, damaged.size());
                EXPECT_EQ(found->row_bytes, 4u);
            }
        }
    }
}

TEST(plain_chunk_rows, only_uncompressed_plain_formats_of_fixed_numeric_types_may_store_rows_plainly)
{
    struct format_case {
        const char* name;
        chunk_datafile_format format;
        bool plain;
    };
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
