#include "nd/kinds/row_gather.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Byte j of source row r: distinct for every row and byte of the tests.
std::uint8_t byte_of(long r, std::uint64_t j)
{
    return static_cast<std::uint8_t>((r * 131 + j * 7 + r / 256) & 0xff);
}

TEST(row_gather, each_row_width_copies_the_rows_picked)
{
    // The widths copied as one element (1 to 16 bytes) and others of any size.
    const std::vector<std::uint64_t> widths = {1, 2, 4, 8, 16, 3, 12, 512};
    const long rows_in_source = 300;
    const long base = 1000;
    const std::vector<long> picked = {1000, 1299, 1150, 1150, 1001, 1000, 1298, 1003};
    for (const auto width : widths) {
        SCOPED_TRACE(width);
        std::vector<std::uint8_t> source(rows_in_source * width);
        for (long r = 0; r < rows_in_source; ++r) {
            for (std::uint64_t j = 0; j < width; ++j) {
                source[r * width + j] = byte_of(base + r, j);
            }
        }
        // One byte more than the rows take: it must stay as it was.
        std::vector<std::uint8_t> out(picked.size() * width + 1, 0xee);
        nd::gather_rows(source.data(), width, picked, base, out.data());
        for (std::size_t i = 0; i < picked.size(); ++i) {
            for (std::uint64_t j = 0; j < width; ++j) {
                ASSERT_EQ(out[i * width + j], byte_of(picked[i], j)) << "row " << i << " byte " << j;
            }
        }
        EXPECT_EQ(out.back(), 0xee);
    }
}

TEST(row_gather, no_rows_write_nothing)
{
    const std::uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[8] = {};
    nd::gather_rows(source, 8, {}, 0, out);
    for (const auto b : out) {
        EXPECT_EQ(b, 0);
    }
}

} // namespace
