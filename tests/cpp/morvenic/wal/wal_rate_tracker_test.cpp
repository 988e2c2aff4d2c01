// The sliding windows of publish and refresh events that the fold's
// adaptive threshold reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "morvenic/wal/wal_rate_tracker.hpp"

namespace {

using morvenic::impl::rate_tracker;

// The tracker is fed times in nanoseconds, while its window is given in milliseconds.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1000 * ms;

TEST(rate_tracker, starts_with_the_five_second_window_and_room_for_8192_samples)
{
    rate_tracker tracker;
    EXPECT_EQ(tracker.window_ms(), 5000);
    EXPECT_EQ(tracker.max_samples(), 8192);
    EXPECT_EQ(tracker.observed_rate(10 * s), 0.0);
}

TEST(rate_tracker, reads_samples_per_second_since_the_oldest_in_the_window)
{
    struct rate_case {
        const char* what;
        std::vector<std::int64_t> samples;
        std::int64_t now;
        double rate;
    };
    // The rate is the number of samples in the window divided by the seconds from the oldest of
    // them to `now`. For 99, 103 and 105 s read at 105 s, the first is 6 s old and drops out,
    // leaving 2 / 2 s = 1.0. A sample exactly 5 s old still counts: 2 / 5 s = 0.4. A lone sample
    // gives 0, and so does a span of zero, which could not be divided by.
    const std::vector<rate_case> cases = {
        {"one sample", {100 * s}, 101 * s, 0.0},
        {"two samples one second apart, read at the newest", {100 * s, 101 * s}, 101 * s, 2.0},
        {"five samples over two seconds",
         {100 * s, 100 * s + 500 * ms, 101 * s, 101 * s + 500 * ms, 102 * s},
         102 * s,
         2.5},
        {"read later than the newest", {100 * s, 101 * s}, 104 * s, 0.5},
        {"the oldest has left the window", {99 * s, 103 * s, 105 * s}, 105 * s, 1.0},
        {"all have left the window", {100 * s, 101 * s}, 106 * s + 1, 0.0},
        {"a sample exactly at the window's edge stays", {100 * s, 104 * s}, 105 * s, 0.4},
        {"two samples at the same time, read then", {100 * s, 100 * s}, 100 * s, 0.0},
    };
    for (const auto& c : cases) {
        rate_tracker tracker;
        for (const auto t : c.samples) {
            tracker.record(t);
        }
        EXPECT_DOUBLE_EQ(tracker.observed_rate(c.now), c.rate) << c.what;
    }
}

TEST(rate_tracker, recording_drops_expired_samples_and_the_oldest_when_full)
{
    rate_tracker tracker(5000, 3);
    // With room for three, the sample at 1 s makes way for the one at 4 s although it is still
    // inside the window. The rate is then 3 / 2 s = 1.5.
    tracker.record(1 * s);
    tracker.record(2 * s);
    tracker.record(3 * s);
    tracker.record(4 * s);
    EXPECT_EQ(tracker.sample_count(), 3u);
    // 2 s, 3 s and 4 s are kept: over two seconds read at 4 s.
    EXPECT_DOUBLE_EQ(tracker.observed_rate(4 * s), 1.5);
    // One nanosecond past the window of the newest old sample (4 s + 5 s), so recording clears the
    // three old ones and keeps just this one.
    tracker.record(9 * s + 1);
    EXPECT_EQ(tracker.sample_count(), 1u);
}

} // namespace
