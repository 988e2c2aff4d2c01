// The blocks of fixed-size result columns: the tests of every pool of kept
// buffers (a block handed back serves a later take it is large enough for,
// small, oversized and surplus blocks are not kept, threads never hold one
// block together), the smallest fitting block taken first, and no block for
// a small column.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "query_engine/results/result_blocks.hpp"
#include "support/kept_buffer_pool_tests.hpp"

namespace {

using query_engine::give_back_result_block;
using query_engine::kept_result_block_bytes;
using query_engine::result_block;
using query_engine::take_result_block;

constexpr std::size_t mib = std::size_t{1} << 20;

// A take gives a block of at least the bytes asked (its size); a kept one
// serves a take of a quarter of its size or more.
struct result_block_pool {
    using buffer = result_block;
    static buffer take(std::size_t bytes) { return take_result_block(bytes); }
    static void give_back(buffer&& b) { give_back_result_block(std::move(b)); }
    static std::size_t kept_bytes() { return kept_result_block_bytes(); }
    static std::size_t room(const buffer& b) { return b.size(); }
    static std::span<std::uint8_t> fill(buffer& b, std::size_t bytes) { return {b.data(), bytes}; }
    static constexpr std::size_t least_room = std::size_t{256} << 10;
    static constexpr std::size_t bytes_bound = 64 * mib;
    static std::size_t least_take_served(std::size_t room) { return room / 4; }
};

using namespace test_support;
INSTANTIATE_TYPED_TEST_SUITE_P(result_blocks, kept_buffer_pool, result_block_pool);

void drain()
{
    drain_pool<result_block_pool>();
}

TEST(result_blocks, the_smallest_kept_block_that_fits_is_taken)
{
    drain();
    result_block small = take_result_block(mib);
    result_block large = take_result_block(4 * mib);
    const std::uint8_t* small_at = small.data();
    const std::uint8_t* large_at = large.data();
    give_back_result_block(std::move(large));
    give_back_result_block(std::move(small));
    EXPECT_EQ(take_result_block(mib / 2).data(), small_at);
    // Four times larger than asked for at most: the large block stays.
    EXPECT_NE(take_result_block(mib / 2).data(), large_at);
    EXPECT_NE(take_result_block(mib - 1).data(), large_at);
    EXPECT_EQ(take_result_block(mib).data(), large_at);
    drain();
}

TEST(result_blocks, a_column_too_small_for_a_kept_block_takes_none)
{
    drain();
    result_block block = take_result_block(mib);
    const std::uint8_t* at = block.data();
    give_back_result_block(std::move(block));
    const result_block small = take_result_block((256 << 10) - 1);
    EXPECT_NE(small.data(), at);
    EXPECT_EQ(kept_result_block_bytes(), mib);
    drain();
}

} // namespace
