#pragma once

// The tests every pool of kept byte buffers passes, as type-parameterized
// GoogleTest cases: a suite instantiates them with a description of its pool,
//
//   struct my_pool {
//       using buffer = ...;                               // what a take gives
//       static buffer take(std::size_t bytes);
//       static void give_back(buffer&& b);
//       static std::size_t kept_bytes();
//       static std::size_t room(const buffer& b);          // what the take promised
//       static std::span<std::uint8_t> fill(buffer& b, std::size_t bytes);  // `bytes` writable bytes
//       static constexpr std::size_t least_room = ...;     // the smallest room kept
//       static constexpr std::size_t bytes_bound = ...;    // the room all kept buffers may hold
//       // The smallest take a buffer of `room` serves.
//       static std::size_t least_take_served(std::size_t room);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(my_suite, kept_buffer_pool, my_pool);
//
// A buffer handed back serves a later take its room fits, small, oversized
// and surplus buffers are not kept, and threads taking and handing back at
// once never hold one buffer together.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

constexpr std::size_t pool_mib = std::size_t{1} << 20;

// Frees every kept buffer: takes of every size from the bound down to the
// least room in steps of a fifth, each repeated while it finds a buffer (a
// buffer serves a take of at least four fifths of its room in every pool).
template <typename Pool>
void drain_pool()
{
    std::vector<typename Pool::buffer> taken;
    for (std::size_t bytes = Pool::bytes_bound;; bytes = std::max(Pool::least_room, bytes - bytes / 5)) {
        for (std::size_t before = 0; before != Pool::kept_bytes();) {
            before = Pool::kept_bytes();
            taken.push_back(Pool::take(bytes));
        }
        if (bytes == Pool::least_room) {
            break;
        }
    }
    ASSERT_EQ(Pool::kept_bytes(), 0u);
}

template <typename Pool>
class kept_buffer_pool : public ::testing::Test {
protected:
    void SetUp() override { drain_pool<Pool>(); }
    void TearDown() override { drain_pool<Pool>(); }
};

TYPED_TEST_SUITE_P(kept_buffer_pool);

TYPED_TEST_P(kept_buffer_pool, a_buffer_handed_back_serves_the_takes_its_room_fits)
{
    using pool = TypeParam;
    auto first = pool::take(2 * pool_mib);
    ASSERT_GE(pool::room(first), 2 * pool_mib);
    const std::size_t room = pool::room(first);
    std::ranges::fill(pool::fill(first, room), std::uint8_t{0x5a});
    const std::uint8_t* at = pool::fill(first, room).data();
    pool::give_back(std::move(first));
    EXPECT_EQ(pool::kept_bytes(), room);
    const std::size_t least = pool::least_take_served(room);
    struct case_ {
        const char* name;
        std::size_t bytes;
        bool reused;
    };
    const case_ cases[] = {
        {"one byte more than its room", room + 1, false},
        {"a little less than the least take it serves", least - 8, false},
        {"the least take it serves", least, true},
        {"its room", room, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto taken = pool::take(c.bytes);
        EXPECT_GE(pool::room(taken), c.bytes);
        EXPECT_EQ(pool::fill(taken, c.bytes).data() == at, c.reused);
        EXPECT_EQ(pool::kept_bytes(), c.reused ? 0u : room);
        if (c.reused) {
            EXPECT_EQ(pool::room(taken), room);
            pool::give_back(std::move(taken));
        }
    }
}

TYPED_TEST_P(kept_buffer_pool, small_oversized_and_surplus_buffers_are_not_kept)
{
    using pool = TypeParam;
    struct case_ {
        const char* name;
        std::size_t bytes;
        bool kept;
    };
    const case_ cases[] = {
        {"a few kilobytes", 4096, false},
        {"just under the smallest kept", pool::least_room - 1, false},
        {"the smallest kept", pool::least_room, true},
        {"more than all kept buffers may hold", pool::bytes_bound + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pool::give_back(pool::take(c.bytes));
        EXPECT_EQ(pool::kept_bytes() > 0, c.kept);
        drain_pool<pool>();
    }
    // Buffers of three sixteenths of the bound each, handed back past the
    // bound, are freed, not kept: five of them are kept at most.
    std::vector<typename pool::buffer> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(pool::take(pool::bytes_bound / 16 * 3));
    }
    for (auto& buffer : many) {
        pool::give_back(std::move(buffer));
    }
    EXPECT_LE(pool::kept_bytes(), pool::bytes_bound);
    EXPECT_GE(pool::kept_bytes(), pool::bytes_bound / 4 * 3);
}

TYPED_TEST_P(kept_buffer_pool, threads_taking_and_handing_back_never_share_a_buffer)
{
    using pool = TypeParam;
    // Each thread fills its buffer with its own byte, checks that the buffer
    // still holds only that byte, then hands it back: a buffer given to two
    // holders at once would show the other's byte.
    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::atomic<int> mixed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &mixed] {
            for (int r = 0; r < rounds; ++r) {
                const std::size_t bytes =
                    (std::size_t(1) << 18) + std::size_t((t * 7 + r) % 5) * (std::size_t(1) << 17);
                auto buffer = pool::take(bytes);
                const auto mine = static_cast<std::uint8_t>(t + 1);
                const auto bytes_of = pool::fill(buffer, bytes);
                std::ranges::fill(bytes_of, mine);
                std::this_thread::yield();
                if (!std::ranges::all_of(bytes_of, [mine](std::uint8_t b) { return b == mine; })) {
                    ++mixed;
                }
                pool::give_back(std::move(buffer));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_LE(pool::kept_bytes(), pool::bytes_bound);
}

REGISTER_TYPED_TEST_SUITE_P(kept_buffer_pool, a_buffer_handed_back_serves_the_takes_its_room_fits,
                            small_oversized_and_surplus_buffers_are_not_kept,
                            threads_taking_and_handing_back_never_share_a_buffer);

} // namespace test_support
