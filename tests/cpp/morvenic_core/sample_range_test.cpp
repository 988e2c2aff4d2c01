/*
 * Checks how a range of batch rows maps its own index k to a row of the batch and to a position,
 * which is that row plus the batch offset. Ranges come from slice() with an exclusive end, or from
 * an explicit list of rows.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

morvenic_core::batch batch_of(std::int64_t rows, std::int64_t offset)
{
    // The contents can all be zero, as the tests look at row numbers and positions only.
    icm::vector<std::int64_t> values(static_cast<std::size_t>(rows), 0);
    morvenic_core::batch b;
    b.offset = offset;
    b.columns.push_back({"x", nd::impl::make_vector_array(std::move(values))});
    return b;
}

TEST(sample_range, positions_add_the_batch_offset)
{
    struct case_type {
        std::int64_t offset;
        std::int64_t start;
        std::int64_t end;
        std::vector<std::int64_t> positions;
    };
    const std::vector<case_type> cases = {
        {1000, 0, 5, {1000, 1001, 1002, 1003, 1004}},
        {0, 3, 6, {3, 4, 5}},
        {7, 4, 4, {}},
    };
    for (const auto& c : cases) {
        const auto source = batch_of(10, c.offset);
        const auto range = morvenic_core::sample_range::slice(source, c.start, c.end);
        // The range points at the batch instead of holding a copy, so the batch has to outlive it.
        EXPECT_EQ(range.batch, &source);
        std::vector<std::int64_t> positions;
        for (std::size_t k = 0; k < range.size(); ++k) {
            EXPECT_EQ(range.row(k), c.start + static_cast<std::int64_t>(k));
            positions.push_back(range.position(k));
        }
        EXPECT_EQ(positions, c.positions) << "offset " << c.offset << " slice [" << c.start << ", " << c.end << ")";
    }
}

TEST(sample_range, consecutive_slices_cover_every_row_once)
{
    const auto source = batch_of(100, 0);
    // Row 64 ends the first slice and starts the second, so it must be counted once.
    const morvenic_core::sample_range pieces[] = {
        morvenic_core::sample_range::slice(source, 0, 64),
        morvenic_core::sample_range::slice(source, 64, 100),
    };
    std::vector<int> seen(100, 0);
    for (const auto& piece : pieces) {
        for (std::size_t k = 0; k < piece.size(); ++k) {
            ++seen[static_cast<std::size_t>(piece.row(k))];
        }
    }
    // A gap would leave a 0 here and an overlap a 2.
    EXPECT_EQ(seen, std::vector<int>(100, 1));
}

TEST(sample_range, list_selection_keeps_its_order)
{
    const auto source = batch_of(10, 500);
    // The list is deliberately unsorted: index 0 is row 9, at position 500 + 9 = 509.
    const morvenic_core::sample_range range{&source, icm::index_mapping_t<long>::list({9, 2, 5})};
    ASSERT_EQ(range.size(), 3u);
    EXPECT_EQ(range.position(0), 509);
    EXPECT_EQ(range.position(1), 502);
    EXPECT_EQ(range.position(2), 505);
}

} // namespace
