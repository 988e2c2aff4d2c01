/*
 * Builds frame indexes from hand-written packet lists, each packet a timestamp and a key frame
 * flag, and checks the mapping between frame numbers and timestamps. It also checks where decoding
 * may start for a frame, and the sequential mode used when timestamps cannot order the packets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "video/frame_index.hpp"

namespace {

using entry = video::frame_index::packet_entry;

TEST(frame_index, numbers_frames_in_presentation_order)
{
    // Packets in decode order, as B-frames make them: I0 P3 B1 B2 I4 P6 B5.
    const video::frame_index index(
        {{0, true}, {30, false}, {10, false}, {20, false}, {40, true}, {60, false}, {50, false}}, true);
    ASSERT_FALSE(index.sequential());
    EXPECT_EQ(index.frame_count(), 7u);
    for (std::uint64_t f = 0; f < 7; ++f) {
        EXPECT_EQ(index.timestamp_of(f), static_cast<std::int64_t>(f * 10));
        EXPECT_EQ(index.frame_at(static_cast<std::int64_t>(f * 10)), f);
    }
    // 15 lies between frames 1 and 2 and gives the later one; 61 is past the last frame, so there
    // is none.
    EXPECT_EQ(index.frame_at(15), 2u);
    EXPECT_EQ(index.frame_at(61), std::nullopt);

    struct start_case {
        std::uint64_t frame;
        std::vector<std::uint64_t> points;
    };
    // Key frames are 0 and 4, listed nearest first: frame 6 can start from 4, or else from 0.
    for (const auto& c : std::vector<start_case>{{0, {0}}, {3, {0}}, {4, {4, 0}}, {6, {4, 0}}}) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(index.start_points(c.frame), c.points);
    }
}

TEST(frame_index, is_sequential_without_usable_timestamps)
{
    const std::vector<std::pair<const char*, video::frame_index>> cases = {
        {"a packet without timestamp", video::frame_index({{0, true}, {1, false}}, false)},
        {"two packets at one time", video::frame_index({{0, true}, {5, false}, {5, false}}, true)},
    };
    for (const auto& [name, index] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(index.sequential());
        EXPECT_TRUE(index.start_points(1).empty());
        EXPECT_GE(index.frame_count(), 2u);
    }
}

} // namespace
