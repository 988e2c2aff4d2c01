#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/index_holder.hpp"
#include "morvenic/test_index_holder.hpp"

namespace {

using morvenic::impl::index_holder;
using morvenic::impl::pending_block_ranges;
using morvenic::impl::split_rows_evenly;
using morvenic_test::test_index_holder;

constexpr auto always = morvenic::indexing_mode::always;
constexpr auto automatic = morvenic::indexing_mode::automatic;
constexpr auto off = morvenic::indexing_mode::off;

// Row ids of a segment numbered 7, two offsets apart, so that a range that
// starts at the wrong position shows.
std::uint64_t row_id_at(std::uint64_t position)
{
    return (std::uint64_t{7} << 32) + 2 * position;
}

std::vector<std::uint64_t> sizes_of(const std::vector<index_holder::block_range>& ranges)
{
    std::vector<std::uint64_t> sizes;
    for (const auto& range : ranges) {
        sizes.push_back(range.rows);
    }
    return sizes;
}

struct split_case {
    std::uint64_t rows;
    std::uint64_t rows_per_block;
    bool prefers_full_blocks;
    morvenic::indexing_mode mode;
    std::vector<std::uint64_t> expected;
};

std::ostream& operator<<(std::ostream& os, const split_case& c)
{
    return os << "n=" << c.rows << " d=" << c.rows_per_block << " full=" << c.prefers_full_blocks
              << " mode=" << static_cast<unsigned>(c.mode);
}

class block_split : public ::testing::TestWithParam<split_case> {};

TEST_P(block_split, plans_the_expected_block_sizes)
{
    const auto& c = GetParam();
    const test_index_holder holder(c.rows_per_block, c.prefers_full_blocks);
    EXPECT_EQ(sizes_of(pending_block_ranges(holder, 0, c.rows, c.mode, row_id_at)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    split_rule, block_split,
    ::testing::Values(
        // Nothing to index, or a holder that cannot build.
        split_case{0, 4, false, always, {}}, split_case{10, 0, false, always, {}}, split_case{10, 0, true, off, {}},
        // d >= n: one block of all rows.
        split_case{3, 4, false, always, {3}}, split_case{4, 4, false, always, {4}},
        // d divides n: equal blocks of d under every mode.
        split_case{8, 4, false, always, {4, 4}}, split_case{8, 4, true, automatic, {4, 4}},
        split_case{8, 4, false, off, {4, 4}},
        // c + 1 blocks when they stray less from d: 4 - 11/3 = 1 < 6 - 4.
        split_case{11, 4, false, always, {4, 4, 3}}, split_case{7, 4, false, always, {4, 3}},
        // Ties keep c blocks: 4 - 10/3 = 1 against 5 - 4 = 1.
        split_case{10, 4, false, always, {5, 5}}, split_case{9, 4, false, always, {5, 4}},
        split_case{13, 4, false, always, {5, 4, 4}},
        // c blocks when the longer ones stray less: 200000 - 125000 > 250000 - 200000.
        split_case{250000, 200000, false, always, {250000}}, split_case{250000, 200000, false, automatic, {250000}},
        // Full blocks: Off, or Automatic with a holder that prefers them.
        split_case{250000, 200000, true, automatic, {200000}}, split_case{250000, 200000, false, off, {200000}},
        split_case{250000, 200000, true, always, {250000}}, split_case{11, 4, true, automatic, {4, 4}},
        // A deviation of exactly d / 8 keeps the split; one more row defers it all.
        split_case{175000, 200000, true, automatic, {175000}}, split_case{174999, 200000, true, automatic, {}},
        // The even split of 10 deviates by 1 > 4 / 8 = 0 at both ends.
        split_case{10, 4, true, automatic, {4, 4}}, split_case{1, 4, true, automatic, {}},
        split_case{1, 4, false, always, {1}}));

TEST(block_split, every_split_covers_the_rows_with_near_equal_blocks)
{
    for (std::uint64_t d = 1; d <= 24; ++d) {
        for (std::uint64_t n = 1; n <= 300; ++n) {
            const auto sizes = split_rows_evenly(n, d);
            ASSERT_FALSE(sizes.empty()) << "n=" << n << " d=" << d;
            EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}), n) << "n=" << n << " d=" << d;
            // Longer blocks first, at most one row apart.
            EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << "n=" << n << " d=" << d;
            EXPECT_LE(sizes.front() - sizes.back(), 1u) << "n=" << n << " d=" << d;
            EXPECT_LT(sizes.front(), 2 * d + 1) << "n=" << n << " d=" << d;
        }
    }
}

TEST(block_ranges, start_after_the_covered_rows_with_the_row_ids_of_their_positions)
{
    const test_index_holder holder(4, false);
    std::vector<std::uint64_t> asked;
    const auto ranges = pending_block_ranges(holder, 6, 14, always, [&asked](std::uint64_t position) {
        asked.push_back(position);
        return row_id_at(position);
    });
    const std::vector<index_holder::block_range> expected{{row_id_at(6), 4}, {row_id_at(10), 4}};
    EXPECT_EQ(ranges, expected);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{6, 10}));
}

TEST(block_ranges, a_holder_covering_every_row_plans_nothing)
{
    const test_index_holder holder(4, false);
    EXPECT_TRUE(pending_block_ranges(holder, 9, 9, always, row_id_at).empty());
    // A covered count above the row count (rows deleted since) leaves nothing
    // to plan rather than a wrapped-around count.
    EXPECT_TRUE(pending_block_ranges(holder, 9, 5, always, row_id_at).empty());
}

} // namespace
