// The buffers of written chunks: the tests of every pool of kept buffers
// (a buffer handed back serves a later take its room fits, small, oversized
// and surplus buffers are not kept, threads never hold one buffer together),
// a kept buffer taken empty, and a chunk written into a buffer that held
// other bytes holding exactly its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chunk_format/chunk_buffers.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"
#include "support/kept_buffer_pool_tests.hpp"

namespace {

using namespace chunk_test;
using chunk_format::byte_vector;
using chunk_format::give_back_chunk_buffer;
using chunk_format::kept_chunk_buffer_bytes;
using chunk_format::take_chunk_buffer;

constexpr std::size_t mib = std::size_t{1} << 20;

// A take gives an empty buffer with room for the bytes asked (its
// capacity); a kept one serves a take of four fifths of its room or more.
struct chunk_buffer_pool {
    using buffer = byte_vector;
    static buffer take(std::size_t bytes) { return take_chunk_buffer(bytes); }
    static void give_back(buffer&& b) { give_back_chunk_buffer(std::move(b)); }
    static std::size_t kept_bytes() { return kept_chunk_buffer_bytes(); }
    static std::size_t room(const buffer& b) { return b.capacity(); }
    static std::span<std::uint8_t> fill(buffer& b, std::size_t bytes)
    {
        b.resize(bytes);
        return {b.data(), b.size()};
    }
    static constexpr std::size_t least_room = std::size_t{256} << 10;
    static constexpr std::size_t bytes_bound = 32 * mib;
    static std::size_t least_take_served(std::size_t room) { return room - room / 5; }
};

using namespace test_support;
INSTANTIATE_TYPED_TEST_SUITE_P(chunk_buffers, kept_buffer_pool, chunk_buffer_pool);

void drain()
{
    test_support::drain_pool<chunk_buffer_pool>();
}

TEST(chunk_buffers, a_kept_buffer_is_taken_empty_whatever_it_held)
{
    drain();
    byte_vector first = take_chunk_buffer(2 * mib);
    ASSERT_TRUE(first.empty());
    first.assign(first.capacity(), 0x5a);
    const std::uint8_t* at = first.data();
    give_back_chunk_buffer(std::move(first));
    const byte_vector taken = take_chunk_buffer(2 * mib);
    EXPECT_EQ(taken.data(), at);
    EXPECT_TRUE(taken.empty());
    drain();
}

TEST(chunk_buffers, a_chunk_written_into_a_buffer_that_held_other_bytes_holds_exactly_its_own)
{
    drain();
    // 100,000 int32 rows: one shape run and one byte run over all of them,
    // then the values in row order.
    constexpr std::uint32_t rows = 100'000;
    const bytes values = pattern(std::size_t{4} * rows, 7);
    bytes expected = {0x05, '4', '.', '7', '.', '4'};
    const std::uint8_t last[4] = {(rows - 1) & 0xff, ((rows - 1) >> 8) & 0xff, ((rows - 1) >> 16) & 0xff, 0};
    const bytes tables = {1, 0, 0, 0, 1, 0, 0, 0, last[0], last[1], last[2], last[3], 1,       0,
                          0, 0, 4, 0, 0, 0, 0, 0, 0,       0,       last[0], last[1], last[2], last[3]};
    expected.insert(expected.end(), tables.begin(), tables.end());
    expected.insert(expected.end(), values.begin(), values.end());

    const auto write = [&] {
        const auto writer = chunk_format::make_chunk_writer(codecs::compression::none, codecs::compression::none);
        writer->add_samples(array_of(values, {rows}, nd::dtype::int32));
        return chunk_format::write_chunk_bytes(*writer);
    };
    byte_vector fresh = write();
    EXPECT_EQ(to_bytes(fresh), expected);
    // The buffer comes back full of other bytes and serves the next chunk.
    fresh.assign(fresh.capacity(), 0xab);
    const std::uint8_t* at = fresh.data();
    give_back_chunk_buffer(std::move(fresh));
    byte_vector reused = write();
    EXPECT_EQ(reused.data(), at);
    EXPECT_EQ(to_bytes(reused), expected);
    give_back_chunk_buffer(std::move(reused));
    drain();
}

} // namespace
