// The buffers of written chunks: a buffer handed back serves a later take
// its room fits, small, oversized and surplus buffers are not kept, a chunk
// written into a buffer that held other bytes holds exactly its own, and
// threads taking and handing back at once never hold one buffer together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_format/chunk_buffers.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "chunk_test_support.hpp"
#include "codecs/payload/compression.hpp"

namespace {

using namespace chunk_test;
using chunk_format::byte_vector;
using chunk_format::give_back_chunk_buffer;
using chunk_format::kept_chunk_buffer_bytes;
using chunk_format::take_chunk_buffer;

constexpr std::size_t mib = std::size_t{1} << 20;

// Frees every kept buffer: takes of every size from the largest kept room
// down to the smallest in steps of a fifth, each repeated while it finds
// a buffer (a buffer fits a take of four fifths of its room or more).
void drain()
{
    constexpr std::size_t smallest = std::size_t{256} << 10;
    std::vector<byte_vector> taken;
    for (std::size_t bytes = std::size_t{32} << 20;; bytes = std::max(smallest, bytes - bytes / 5)) {
        for (std::size_t before = 0; before != kept_chunk_buffer_bytes();) {
            before = kept_chunk_buffer_bytes();
            taken.push_back(take_chunk_buffer(bytes));
        }
        if (bytes == smallest) {
            break;
        }
    }
    ASSERT_EQ(kept_chunk_buffer_bytes(), 0u);
}

TEST(chunk_buffers, a_buffer_handed_back_serves_the_takes_its_room_fits)
{
    drain();
    byte_vector first = take_chunk_buffer(2 * mib);
    ASSERT_TRUE(first.empty());
    ASSERT_GE(first.capacity(), 2 * mib);
    first.assign(first.capacity(), 0x5a);
    const std::uint8_t* at = first.data();
    const std::size_t room = first.capacity();
    give_back_chunk_buffer(std::move(first));
    EXPECT_EQ(kept_chunk_buffer_bytes(), room);
    struct case_ {
        const char* name;
        std::size_t bytes;
        bool reused;
    };
    const case_ cases[] = {
        {"one byte more than its room", room + 1, false},
        {"less than four fifths of its room", room * 4 / 5 - 8, false},
        {"four fifths of its room", room - room / 5, true},
        {"its room", room, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        byte_vector taken = take_chunk_buffer(c.bytes);
        EXPECT_GE(taken.capacity(), c.bytes);
        // Taken empty, whatever it held before.
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(taken.data() == at, c.reused);
        EXPECT_EQ(kept_chunk_buffer_bytes(), c.reused ? 0u : room);
        if (c.reused) {
            give_back_chunk_buffer(std::move(taken));
        }
    }
    drain();
}

TEST(chunk_buffers, small_oversized_and_surplus_buffers_are_not_kept)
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
        {"more than all kept buffers may hold", 32 * mib + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        give_back_chunk_buffer(take_chunk_buffer(c.bytes));
        EXPECT_EQ(kept_chunk_buffer_bytes() > 0, c.kept);
        drain();
    }
    // Buffers handed back past the bound are freed, not kept.
    std::vector<byte_vector> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(take_chunk_buffer(6 * mib));
    }
    for (auto& buffer : many) {
        give_back_chunk_buffer(std::move(buffer));
    }
    EXPECT_LE(kept_chunk_buffer_bytes(), 32 * mib);
    EXPECT_GE(kept_chunk_buffer_bytes(), 24 * mib);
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

TEST(chunk_buffers, threads_taking_and_handing_back_never_share_a_buffer)
{
    // Each thread fills its buffer with its own byte, checks that the buffer
    // still holds only that byte, then hands it back: a buffer given to two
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
                    (std::size_t(1) << 18) + std::size_t((t * 7 + r) % 5) * (std::size_t(1) << 17);
                byte_vector buffer = take_chunk_buffer(bytes);
                const auto mine = static_cast<std::uint8_t>(t + 1);
                buffer.assign(bytes, mine);
                std::this_thread::yield();
                if (!std::all_of(buffer.begin(), buffer.end(), [mine](std::uint8_t b) { return b == mine; })) {
                    ++mixed;
                }
                give_back_chunk_buffer(std::move(buffer));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_LE(kept_chunk_buffer_bytes(), 32 * mib);
    drain();
}

} // namespace
