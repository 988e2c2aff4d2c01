// The blocks of fixed-size result columns: a block handed back serves a
// later take it is large enough for, small and oversized blocks are not
// kept, the kept bytes stay bounded, and threads taking and handing back
// at once never hold one block together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "query_engine/result_blocks.hpp"

namespace {

using query_engine::give_back_result_block;
using query_engine::kept_result_block_bytes;
using query_engine::result_block;
using query_engine::take_result_block;

constexpr std::size_t mib = std::size_t{1} << 20;

// Frees every kept block, so that a test starts with none kept: takes of
// every power of two from the largest kept size down to the smallest, each
// repeated while it finds a block (a block fits a take of a quarter of its
// size or more).
void drain()
{
    std::vector<result_block> taken;
    for (std::size_t bytes = std::size_t{64} << 20; bytes >= (std::size_t{256} << 10); bytes /= 2) {
        for (std::size_t before = 0; before != kept_result_block_bytes();) {
            before = kept_result_block_bytes();
            taken.push_back(take_result_block(bytes));
        }
    }
    ASSERT_EQ(kept_result_block_bytes(), 0u);
}

TEST(result_blocks, a_block_handed_back_serves_the_next_take_it_is_large_enough_for)
{
    drain();
    result_block first = take_result_block(2 * mib);
    ASSERT_GE(first.size(), 2 * mib);
    const std::uint8_t* at = first.data();
    const std::size_t size = first.size();
    give_back_result_block(std::move(first));
    EXPECT_EQ(kept_result_block_bytes(), size);
    // Too large for the kept block: a new one, the kept one stays.
    const result_block larger = take_result_block(size + 1);
    EXPECT_GE(larger.size(), size + 1);
    EXPECT_EQ(kept_result_block_bytes(), size);
    result_block again = take_result_block(mib);
    EXPECT_EQ(again.data(), at);
    EXPECT_EQ(again.size(), size);
    EXPECT_EQ(kept_result_block_bytes(), 0u);
    give_back_result_block(std::move(again));
    drain();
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

TEST(result_blocks, small_oversized_and_surplus_blocks_are_not_kept)
{
    drain();
    struct case_ {
        const char* name;
        std::size_t bytes;
        bool kept;
    };
    const case_ cases[] = {
        {"a few kilobytes", 4096, false},
        {"just under the smallest kept", (256 << 10) - 1, false},
        {"the smallest kept", 256 << 10, true},
        {"more than all kept blocks may hold", 64 * mib + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        give_back_result_block(take_result_block(c.bytes));
        EXPECT_EQ(kept_result_block_bytes() > 0, c.kept);
        drain();
    }
    // Blocks handed back past the bound are freed, not kept.
    std::vector<result_block> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(take_result_block(12 * mib));
    }
    for (auto& block : many) {
        give_back_result_block(std::move(block));
    }
    EXPECT_LE(kept_result_block_bytes(), 64 * mib);
    EXPECT_GE(kept_result_block_bytes(), 48 * mib);
    drain();
}

TEST(result_blocks, threads_taking_and_handing_back_never_share_a_block)
{
    // Each thread fills its block with its own byte, checks that the block
    // still holds only that byte, then hands it back: a block given to two
    // holders at once would show the other's byte.
    drain();
    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::atomic<int> mixed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &mixed] {
            for (int r = 0; r < rounds; ++r) {
                const std::size_t bytes =
                    (std::size_t(1) << 18) + std::size_t((t * 7 + r) % 5) * (std::size_t(1) << 18);
                result_block block = take_result_block(bytes);
                const auto mine = static_cast<std::uint8_t>(t + 1);
                std::fill(block.begin(), block.end(), mine);
                std::this_thread::yield();
                if (!std::all_of(block.begin(), block.end(), [mine](std::uint8_t b) { return b == mine; })) {
                    ++mixed;
                }
                give_back_result_block(std::move(block));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_LE(kept_result_block_bytes(), 64 * mib);
    drain();
}

} // namespace
