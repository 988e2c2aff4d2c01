// The keys of floating values by the "%f" text they print, made four at a
// time, against the text itself: the key is the sign bit and the printed
// digits read as millionths. Each value is tried in every lane of a group
// of four and in the tail after the last group.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_core/fixed_text_keys.hpp"
#include "morvenic_core/value_counter.hpp"

namespace {

using morvenic_core::fixed_text_keys;
using morvenic_core::order_bounds;

// The sign and the millionths of the text "%f" prints.
std::uint64_t printed_key(double v)
{
    char text[400];
    std::snprintf(text, sizeof(text), "%f", v);
    std::uint64_t millionths = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            millionths = millionths * 10 + static_cast<std::uint64_t>(*c - '0');
        }
    }
    return (std::signbit(v) ? std::uint64_t{1} << 63 : 0) | millionths;
}

// Values whose millionths lie within the fast path's margin of a half, at
// and around 2^20 where it hands over to the exact path, both zeros,
// subnormals, and negatives of each.
std::vector<double> hard_values()
{
    std::vector<double> v = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             static_cast<double>(std::numeric_limits<float>::denorm_min()),
                             1e-7,
                             4.999999e-7,
                             5e-7,
                             5.000001e-7,
                             1.5e-6,
                             2.5e-6,
                             0.1234565,
                             0.1234575,
                             0.0000005000000001,
                             1048575.9999995,
                             1048576.0,
                             1048576.0000005,
                             1048576.0000015,
                             3e9 + 0.0000005,
                             8796093022207.0,
                             8796093022207.5,
                             static_cast<double>(0.1f),
                             static_cast<double>(1.0f / 3.0f),
                             static_cast<double>(16777216.0f)};
    const auto positives = v.size();
    for (std::size_t i = 0; i < positives; ++i) {
        v.push_back(-v[i]);
    }
    // Halves of a millionth exactly, which round to even, and their
    // neighbours.
    for (std::uint64_t m = 0; m < 40; ++m) {
        const double exact = (static_cast<double>(m) + 0.5) / 1e6;
        v.push_back(exact);
        v.push_back(std::nextafter(exact, 0.0));
        v.push_back(std::nextafter(exact, 1.0));
    }
    // The same far from zero, where the product with a million is off from
    // the exact one by up to 2^-13 and only the exact path tells on which
    // side of the half a value lies.
    for (const double whole : {1.0, 1000.0, 999999.0, 1048575.0}) {
        for (std::uint64_t m = 0; m < 2000; m += 7) {
            const double near_half = whole + (static_cast<double>(m) + 0.5) / 1e6;
            double at = near_half;
            for (int step = 0; step < 6; ++step) {
                at = std::nextafter(at, 0.0);
            }
            for (int step = 0; step < 12; ++step) {
                v.push_back(at);
                at = std::nextafter(at, 2e6);
            }
        }
    }
    return v;
}

template <typename T>
void expect_printed_keys(const std::vector<T>& values)
{
    // Each value at offsets 0 to 4 from the start of the run, so that it
    // falls in each lane and, for the shortest runs, in the tail.
    for (std::size_t lead = 0; lead < 5; ++lead) {
        SCOPED_TRACE(lead);
        std::vector<T> run(lead, T(0.25));
        run.insert(run.end(), values.begin(), values.end());
        std::vector<std::uint64_t> keys(run.size());
        std::vector<std::uint32_t> low_orders(run.size());
        order_bounds bounds;
        ASSERT_TRUE(fixed_text_keys(run.data(), run.size(), keys.data(), low_orders.data(), bounds));
        std::uint64_t least = ~std::uint64_t{0};
        std::uint64_t most = 0;
        for (std::size_t k = 0; k < run.size(); ++k) {
            const auto expected = printed_key(static_cast<double>(run[k]));
            const auto order = morvenic_core::fixed_text_key::order(expected);
            ASSERT_EQ(keys[k], expected) << "value " << static_cast<double>(run[k]) << " at " << k;
            ASSERT_EQ(low_orders[k], static_cast<std::uint32_t>(order)) << "value " << static_cast<double>(run[k]);
            least = std::min(least, order);
            most = std::max(most, order);
        }
        EXPECT_EQ(bounds.least, least);
        EXPECT_EQ(bounds.most, most);
    }
}

TEST(fixed_text_keys, doubles_get_the_sign_and_millionths_they_print)
{
    expect_printed_keys(hard_values());
}

TEST(fixed_text_keys, floats_get_the_sign_and_millionths_they_print)
{
    std::vector<float> v;
    for (const double d : hard_values()) {
        // Those that stay below 2^43 as floats.
        if (std::fabs(static_cast<float>(d)) < 8796093022208.0f) {
            v.push_back(static_cast<float>(d));
        }
    }
    // Every float of a stretch around 2^20, where the exact path takes over.
    for (float f = 1048570.0f; f < 1048580.0f; f = std::nextafter(f, 2e6f)) {
        v.push_back(f);
    }
    expect_printed_keys(v);
}

TEST(fixed_text_keys, floats_at_halves_of_a_millionth_and_up_to_2_to_the_43_get_what_they_print)
{
    std::vector<float> v;
    // Odd multiples of 1/128 are floats a million times which end in exactly
    // a half: the text rounds them to even, up and down by turns. With whole
    // parts up to 2^16, and their neighbours.
    for (const float whole : {0.0f, 1.0f, 3.0f, 1000.0f, 65535.0f}) {
        for (int odd = 1; odd < 128; odd += 2) {
            const float tie = whole + static_cast<float>(odd) / 128.0f;
            v.push_back(tie);
            v.push_back(std::nextafter(tie, 0.0f));
            v.push_back(std::nextafter(tie, 1e9f));
        }
    }
    // Runs of consecutive floats at several scales: below a millionth, near
    // one, through 2^20, and on both sides of 2^32 and 2^43 (the last the
    // largest with a key).
    for (const float start : {1e-7f, 0.4999f, 1.0f, 1048575.0f, 4294966000.0f, 8796092000000.0f}) {
        float f = start;
        for (int k = 0; k < 4096 && std::fabs(f) < 8796093022208.0f; ++k) {
            v.push_back(f);
            f = std::nextafter(f, 1e30f);
        }
    }
    const auto positives = v.size();
    for (std::size_t i = 0; i < positives; ++i) {
        v.push_back(-v[i]);
    }
    expect_printed_keys(v);
}

TEST(fixed_text_keys, joins_the_bounds_given)
{
    const std::vector<double> v(9, 2.0);
    std::vector<std::uint64_t> keys(v.size());
    std::vector<std::uint32_t> low_orders(v.size());
    const auto below = morvenic_core::fixed_text_key::order(printed_key(-1.0));
    const auto above = morvenic_core::fixed_text_key::order(printed_key(5.0));
    order_bounds bounds{below, above};
    ASSERT_TRUE(fixed_text_keys(v.data(), v.size(), keys.data(), low_orders.data(), bounds));
    EXPECT_EQ(bounds.least, below);
    EXPECT_EQ(bounds.most, above);
}

TEST(fixed_text_keys, refuses_nan_and_values_too_large_to_print_alike)
{
    const double refused[] = {std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              8796093022208.0,
                              -8796093022208.0,
                              1e300};
    for (const double bad : refused) {
        SCOPED_TRACE(bad);
        for (std::size_t at = 0; at < 6; ++at) {
            std::vector<double> run(6, 1.0);
            run[at] = bad;
            std::vector<std::uint64_t> keys(run.size());
            std::vector<std::uint32_t> low_orders(run.size());
            order_bounds bounds;
            EXPECT_FALSE(fixed_text_keys(run.data(), run.size(), keys.data(), low_orders.data(), bounds)) << at;
        }
        std::vector<float> floats(6, 1.0f);
        floats[5] = static_cast<float>(bad);
        if (std::isnan(floats[5]) || std::isinf(floats[5])) {
            std::vector<std::uint64_t> keys(floats.size());
            std::vector<std::uint32_t> low_orders(floats.size());
            order_bounds bounds;
            EXPECT_FALSE(fixed_text_keys(floats.data(), floats.size(), keys.data(), low_orders.data(), bounds));
        }
    }
}

} // namespace
