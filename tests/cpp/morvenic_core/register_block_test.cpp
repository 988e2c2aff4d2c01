/*
 * Copies a register block from a raw pointer and checks that 128 bytes arrive.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "morvenic_core/register_block.hpp"

namespace {

TEST(register_block, copies_exactly_128_bytes)
{
    // Counting from 1 makes byte 128 hold the value 128.
    std::array<std::uint8_t, 130> source{};
    std::iota(source.begin(), source.end(), std::uint8_t{1});
    const auto copy = morvenic_core::copy_register_block(source.data());
    EXPECT_EQ(copy.size(), 128u);
    EXPECT_EQ(copy.capacity(), 128u);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), source.begin()));
    EXPECT_EQ(copy.back(), 128);
}

} // namespace
