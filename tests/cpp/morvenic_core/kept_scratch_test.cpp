// Scratch arrays of the statistics: their pool passes the tests of every
// pool of kept buffers; an array keeps its values as it grows into another
// buffer, zeros a buffer that held other values, and hands its buffer back
// once, when it goes, however it was moved.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "morvenic_core/kept_scratch.hpp"
#include "support/kept_buffer_pool_tests.hpp"

namespace {

using morvenic_core::kept_scratch;
namespace impl = morvenic_core::impl;

constexpr std::size_t mib = std::size_t{1} << 20;

// A take gives a buffer of at least the bytes asked (its size); a kept one
// serves a take of a quarter of its room or more.
struct scratch_pool {
    using buffer = icm::vector<std::uint8_t>;
    static buffer take(std::size_t bytes) { return impl::take_scratch_bytes(bytes); }
    static void give_back(buffer&& b) { impl::give_back_scratch_bytes(std::move(b)); }
    static std::size_t kept_bytes() { return impl::kept_scratch_bytes(); }
    static std::size_t room(const buffer& b) { return b.size(); }
    static std::span<std::uint8_t> fill(buffer& b, std::size_t bytes) { return {b.data(), bytes}; }
    static constexpr std::size_t least_room = std::size_t{64} << 10;
    static constexpr std::size_t bytes_bound = 64 * mib;
    static std::size_t least_take_served(std::size_t room) { return room / 4; }
};

using namespace test_support;
INSTANTIATE_TYPED_TEST_SUITE_P(kept_scratch, kept_buffer_pool, scratch_pool);

TEST(kept_scratch, values_are_kept_as_the_array_grows_and_zeros_replace_what_a_kept_buffer_held)
{
    drain_pool<scratch_pool>();
    {
        kept_scratch<std::uint64_t> dirty;
        dirty.resize_for_overwrite(mib / 8);
        for (std::size_t i = 0; i < dirty.size(); ++i) {
            dirty[i] = ~std::uint64_t{0};
        }
    }
    EXPECT_EQ(scratch_pool::kept_bytes(), mib);

    kept_scratch<std::uint32_t> counts;
    counts.assign_zeros(mib / 4);
    EXPECT_EQ(scratch_pool::kept_bytes(), 0U);
    std::size_t nonzero = 0;
    for (const auto c : counts) {
        nonzero += c != 0 ? 1 : 0;
    }
    EXPECT_EQ(nonzero, 0U);

    kept_scratch<std::uint64_t> grown;
    constexpr std::size_t count = 3 * mib / 8 + 5;
    for (std::size_t i = 0; i < count; ++i) {
        grown.push_back(i * 3);
    }
    auto* more = grown.room_for(2);
    more[0] = 11;
    more[1] = 12;
    grown.grown(2);
    ASSERT_EQ(grown.size(), count + 2);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(grown[i], i * 3) << i;
    }
    EXPECT_EQ(grown[count], 11U);
    EXPECT_EQ(grown[count + 1], 12U);
}

TEST(kept_scratch, a_moved_array_hands_its_buffer_back_once)
{
    drain_pool<scratch_pool>();
    {
        kept_scratch<std::uint64_t> first;
        first.resize_for_overwrite(mib / 8);
        kept_scratch<std::uint64_t> second(std::move(first));
        kept_scratch<std::uint64_t> third;
        third = std::move(second);
        EXPECT_EQ(third.size(), mib / 8);
        EXPECT_EQ(scratch_pool::kept_bytes(), 0U);
    }
    EXPECT_EQ(scratch_pool::kept_bytes(), mib);
    drain_pool<scratch_pool>();
}

} // namespace
