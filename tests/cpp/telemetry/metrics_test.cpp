// Counters and the rate gauges beside them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_meter.hpp"
#include "telemetry/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using rate_counter = telemetry::impl::counter_impl<unsigned long>;

// Time points are passed in for the start and for the observations, so elapsed times come from the
// table and not from sleeping. A step adds before it observes, which puts its additions into the
// interval that this observation looks at.
TEST(rate_gauge, reports_additions_per_second_over_whole_milliseconds_since_the_last_observation)
{
    struct step {
        const char* name;
        unsigned long added;
        std::chrono::microseconds after; // since the start
        double rate;
    };
    // The rate divides the additions by the elapsed time cut to whole milliseconds: 1 over 1.9 ms
    // is 1 / 0.001 = 1000. The fourth step comes 0.5 ms after the third, cuts to 0 ms and yields 0
    // without consuming its 2 additions; the fifth, 1.5 ms after the third, reports 2 / 0.001 =
    // 2000. An interval begins at the real time of the last reported observation: had the third
    // step advanced it by just 1 ms, the fourth would span 1.4 ms and report 2000.
    const std::vector<step> steps = {
        {"50 over ten seconds", 50, 10s, 5.0},
        {"nothing a few milliseconds later", 0, 10s + 3ms, 0.0},
        {"1.9 ms count as 1 ms", 1, 10s + 3ms + 1900us, 1000.0},
        {"under a millisecond keeps the interval open", 2, 10s + 3ms + 1900us + 500us, 0.0},
        {"and the next observation reports it", 0, 10s + 3ms + 1900us + 1500us, 2000.0},
    };
    const auto start = rate_counter::clock::time_point(1000s);
    rate_counter counter(nullptr, start);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        counter.add(s.added);
        EXPECT_DOUBLE_EQ(counter.observe_rate(start + s.after), s.rate);
    }
}

TEST(make_counter, exports_a_total_and_a_rate_to_the_installed_meter)
{
    test_support::scoped_test_meter meter;
    auto counter = telemetry::make_counter<unsigned long>("test.things", "Things counted", "things");
    counter->add(3);
    counter->add(2, {{"kind", "b"}});
    const auto total = meter->counter("test.things.total");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->total, 5U);
    EXPECT_EQ(total->description, "Things counted");
    EXPECT_EQ(total->unit, "things");
    EXPECT_EQ(total->last_attributes, (telemetry::attributes{{"kind", "b"}}));
    const auto gauge = meter->gauge("test.things.rate");
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->description, "Things counted (rate)");
    EXPECT_EQ(gauge->unit, "things/s");

    // At least one whole millisecond must pass, or the gauge would report 0 and keep the 5
    // additions for later.
    std::this_thread::sleep_for(5ms);
    const auto first = meter->observe("test.things.rate");
    ASSERT_TRUE(first);
    EXPECT_GT(*first, 0.0);
    EXPECT_DOUBLE_EQ(*meter->observe("test.things.rate"), 0.0);

    // A second counter of the name replaces the gauge: one registration,
    // observing the newer counter.
    auto newer = telemetry::make_counter<unsigned long>("test.things", "Things counted", "things");
    EXPECT_EQ(meter->gauge("test.things.rate")->callbacks.size(), 1U);
    // Goes to the older counter, which the gauge no longer reads. The sleep then rules out a 0
    // that comes merely from an interval under a millisecond.
    counter->add(100);
    std::this_thread::sleep_for(5ms);
    EXPECT_DOUBLE_EQ(*meter->observe("test.things.rate"), 0.0);
}

TEST(make_counter, without_a_meter_counts_and_exports_nothing)
{
    auto counter = telemetry::make_counter<unsigned long>("test.quiet", "Quiet", "q");
    counter->add(7);
    // Installed after the counter was made, so the add below shows that a counter does not pick up
    // a meter later.
    test_support::scoped_test_meter meter;
    counter->add(1);
    EXPECT_FALSE(meter->counter("test.quiet.total"));
    EXPECT_FALSE(meter->gauge("test.quiet.rate"));
}

// Threads add while another observes: every addition lands in exactly one
// interval.
TEST(rate_gauge, concurrent_additions_and_observations_lose_nothing)
{
    const auto start = rate_counter::clock::time_point(1000s);
    rate_counter counter(nullptr, start);
    constexpr int threads = 8;
    constexpr int per_thread = 20000;
    std::atomic<int> running{threads};
    double observed = 0;
    std::thread observer([&] {
        // Each observation is exactly 1 ms after the previous one, so its
        // rate is 1000 times the additions it took.
        auto now = start;
        while (running.load() > 0) {
            now += 1ms;
            observed += counter.observe_rate(now) / 1000.0;
        }
        // The loop can see zero just after a last batch of additions, so one more observation
        // collects what is left. This works because an adder lowers the count after its final add.
        now += 1ms;
        observed += counter.observe_rate(now) / 1000.0;
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t) {
        adders.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                counter.add(1);
            }
            --running;
        });
    }
    for (auto& a : adders) {
        a.join();
    }
    observer.join();
    // Reading the plain double needs no lock, since its one writer has been joined. The expected
    // sum is 8 * 20000 = 160000.
    EXPECT_DOUBLE_EQ(observed, static_cast<double>(threads * per_thread));
}

} // namespace
