// The random primitives both samplers share: a seed must give the same
// draws on every machine.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bifrost/sampling_draws.hpp"

namespace {

using bifrost::impl::discrete_draw;
using bifrost::impl::generator;
using bifrost::impl::keyed_position;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(sampling_draws, uniform_values_are_the_canonical_doubles_of_two_outputs)
{
    // Both generators start from one seed and stay in step over the 1000 rounds only if
    // uniform_value takes two 32-bit outputs per value, as generate_canonical does here.
    for (const std::uint32_t seed : {0u, 1u, 5489u, 4294967295u}) {
        SCOPED_TRACE(seed);
        generator ours(seed);
        std::mt19937 reference(seed);
        for (int i = 0; i < 1000; ++i) {
            const double u = bifrost::impl::uniform_value(ours);
            ASSERT_EQ(u, (std::generate_canonical<double, 64>(reference)));
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
    }
    // The first output is the low part: (a + b * 2^32) * 2^-64.
    generator g(42);
    generator raw(42);
    const double a = raw();
    const double b = raw();
    EXPECT_EQ(bifrost::impl::uniform_value(g), (a + b * 4294967296.0) / 18446744073709551616.0);
}

TEST(sampling_draws, fewer_than_two_weights_always_draw_0_and_consume_nothing)
{
    for (const std::vector<double>& weights : {std::vector<double>{}, std::vector<double>{5.0}}) {
        const discrete_draw draw(weights);
        generator g(9);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(draw(g), 0);
        }
        // A new generator with the same seed gives the same next output only if the ten draws
        // above took nothing from g.
        generator fresh(9);
        EXPECT_EQ(g(), fresh());
    }
}

TEST(sampling_draws, discrete_draws_follow_the_weights)
{
    const std::vector<double> weights = {1.0, 0.0, 3.0, 4.0};
    const discrete_draw draw(weights);
    generator g(123);
    std::vector<int> seen(weights.size(), 0);
    const int draws = 80000;
    for (int i = 0; i < draws; ++i) {
        ++seen.at(static_cast<std::size_t>(draw(g)));
    }
    // The weights add up to 8, so the shares are 1/8, 3/8 and 4/8. Weight 0 is checked exactly,
    // since even one draw of it would be wrong.
    EXPECT_EQ(seen[1], 0);
    EXPECT_NEAR(seen[0] / double(draws), 0.125, 0.01);
    EXPECT_NEAR(seen[2] / double(draws), 0.375, 0.01);
    EXPECT_NEAR(seen[3] / double(draws), 0.5, 0.01);
}

TEST(sampling_draws, odd_weights_never_draw_outside_the_list)
{
    // In order: a sum of zero, a weight that is not a number, negative weights with a positive
    // sum, a negative sum of -3, and a sum that overflows to infinity. Only the range of the drawn
    // index is checked, not the shares.
    const std::vector<std::vector<double>> cases = {
        {0.0, 0.0, 0.0}, {nan, 1.0, 2.0}, {-1.0, 3.0, -1.0}, {2.0, -5.0}, {1e308, 1e308, 1.0},
    };
    for (const auto& weights : cases) {
        const discrete_draw draw(weights);
        generator g(77);
        for (int i = 0; i < 2000; ++i) {
            const auto d = draw(g);
            ASSERT_GE(d, 0);
            ASSERT_LT(d, static_cast<std::int32_t>(weights.size()));
        }
    }
}

TEST(sampling_draws, keys_rank_heavier_rows_first)
{
    struct key_case {
        double weight;
        bool above_one;
        bool zero;
        bool not_a_number;
    };
    // The expected keys fit u^(1/weight) with u = 0.25: weight -2 gives 0.25^(-0.5) = 2, above
    // one, and weight 0 gives 0. A NaN key compares false with everything, so its first two flags
    // are false.
    for (const auto& c : std::vector<key_case>{{0.0, false, true, false},
                                               {-2.0, true, false, false},
                                               {nan, false, false, true},
                                               {1.0, false, false, false}}) {
        SCOPED_TRACE(c.weight);
        const double key = bifrost::impl::sampling_key(0.25, c.weight);
        EXPECT_EQ(key > 1.0, c.above_one);
        EXPECT_EQ(key == 0.0, c.zero);
        EXPECT_EQ(std::isnan(key), c.not_a_number);
    }
    // 0.25^(1/1) = 0.25 and 0.25^(1/0.5) = 0.25^2 = 0.0625: a lighter row gets a smaller key from
    // the same u.
    EXPECT_EQ(bifrost::impl::sampling_key(0.25, 1.0), 0.25);
    EXPECT_EQ(bifrost::impl::sampling_key(0.25, 0.5), 0.0625);
}

TEST(sampling_draws, key_sort_puts_the_largest_first_and_keys_that_are_not_numbers_last)
{
    std::vector<keyed_position> pairs = {{0.5, 0}, {nan, 1}, {0.9, 2}, {0.0, 3}, {nan, 4}, {1.5, 5}, {0.1, 6}};
    // Enough elements that an ordering broken by NaN would show.
    for (int i = 0; i < 200; ++i) {
        // These numbers stay below 0.5 (at most 199/400), so 1.5 at position 5 remains the largest
        // key.
        pairs.push_back({i % 3 == 0 ? nan : i / 400.0, 7 + i});
    }
    bifrost::impl::sort_by_key(pairs);
    std::size_t first_nan = pairs.size();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The walk goes upwards, so first_nan is fixed at the first NaN met, and a number found
        // after it fails the assertion below.
        if (std::isnan(pairs[i].first)) {
            first_nan = std::min(first_nan, i);
        } else {
            ASSERT_LT(i, first_nan) << "a number after a key that is not one";
        }
        if (i > 0 && i < first_nan) {
            ASSERT_GE(pairs[i - 1].first, pairs[i].first);
        }
    }
    EXPECT_EQ(pairs.front().second, 5);
    // Two NaN keys come from the list above and 67 from the loop, where i is 0, 3, ..., 198.
    EXPECT_EQ(pairs.size() - first_nan, 2u + 67u);
}

} // namespace
