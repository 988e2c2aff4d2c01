/*
 * Checks the 16-bit float types half and bfloat16 bit by bit: fixed tables for the edge cases,
 * round trips over all 65536 encodings, and rounding between neighbouring finite values. Results
 * are compared as bits wherever float comparison would hide a difference, as with the sign of zero
 * or a NaN. Narrowing rounds to nearest with ties to even and turns a NaN into one quiet pattern
 * that keeps its sign, while widening is exact and keeps the NaN's payload.
 */
#include "base/f16.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

using base::bfloat16;
using base::half;

float from_bits(std::uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

std::uint32_t to_bits(float f)
{
    return std::bit_cast<std::uint32_t>(f);
}

// An exponent of all ones with a nonzero fraction is a NaN; with a zero fraction it is an
// infinity.
bool half_is_nan(std::uint16_t h)
{
    return (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0;
}

bool bfloat16_is_nan(std::uint16_t h)
{
    return (h & 0x7F80u) == 0x7F80u && (h & 0x007Fu) != 0;
}

struct to_half_case {
    float value;
    std::uint16_t bits;
};

TEST(f16_test, float_to_half_table)
{
    // 65504 is the largest finite half and the next step would be 65536. Their midpoint is 65520,
    // so 65519 still rounds down, while 65520 is a tie and goes to the even encoding, which is
    // infinity.
    const to_half_case cases[] = {
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0x1p-24f, 0x0001},
        {1.5f * 0x1p-25f, 0x0001},
        {0x1p-25f, 0x0000}, // exactly halfway to the first subnormal: to even
        {0x1p-26f, 0x0000},
        {0x1p-14f, 0x0400},            // smallest normal
        {0x1p-14f - 0x1p-25f, 0x0400}, // halfway below it, the odd subnormal rounds up
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
        {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
        {from_bits(0x7F800001u), 0x7E00}, // signalling NaN
        {1e10f, 0x7C00},
        {1.0f + 0x1p-11f, 0x3C00},     // tie to even (down)
        {1.0f + 3 * 0x1p-11f, 0x3C02}, // tie to even (up)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(half(c.value).bits(), c.bits) << "value " << c.value << " bits 0x" << std::hex << to_bits(c.value);
    }
}

TEST(f16_test, half_to_float_table)
{
    EXPECT_EQ(half::from_bits(0x0001).to_float(), 0x1p-24f);
    EXPECT_EQ(half::from_bits(0x03FF).to_float(), 1023 * 0x1p-24f);
    EXPECT_EQ(half::from_bits(0x7BFF).to_float(), 65504.0f);
    EXPECT_EQ(half::from_bits(0x3C00).to_float(), 1.0f);
    EXPECT_EQ(to_bits(half::from_bits(0x8000).to_float()), 0x80000000u);
    EXPECT_EQ(half::from_bits(0xFC00).to_float(), -std::numeric_limits<float>::infinity());
    // The fraction moves up by 13 bits, so a payload of 1 becomes 0x2000 beneath the exponent
    // 0x7F800000.
    EXPECT_EQ(to_bits(half::from_bits(0x7C01).to_float()), 0x7F802000u); // payload kept
}

TEST(f16_test, bfloat16_table)
{
    // A bfloat16 has the layout of a float's upper 16 bits, and its step at 1.0 is 2^-7. So 1 +
    // 2^-8 lies halfway between 0x3F80 and 0x3F81 and goes to the even 0x3F80.
    const to_half_case cases[] = {
        {1.0f + 0x1p-8f, 0x3F80}, // tie to even
        {1.0f + 1.5f * 0x1p-8f, 0x3F81},
        {1.0f + 3 * 0x1p-8f, 0x3F82}, // tie to even (up)
        {-std::numeric_limits<float>::quiet_NaN(), 0xFFC0},
        {std::numeric_limits<float>::quiet_NaN(), 0x7FC0},
        {from_bits(0x7F800001u), 0x7FC0},
        {std::numeric_limits<float>::infinity(), 0x7F80},
        {std::numeric_limits<float>::max(), 0x7F80}, // overflow rounds to infinity
        {-0.0f, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bfloat16(c.value).bits(), c.bits) << "bits 0x" << std::hex << to_bits(c.value);
    }
    EXPECT_EQ(to_bits(bfloat16::from_bits(0x3F81).to_float()), 0x3F810000u);
}

TEST(f16_test, every_half_round_trips_through_float)
{
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 0xFFFF and the
    // loop would not end.
    for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
        const auto h = static_cast<std::uint16_t>(i);
        const float f = half::from_bits(h).to_float();
        const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
        if (half_is_nan(h)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << i;
            ASSERT_EQ(to_bits(f), sign | 0x7F800000u | (static_cast<std::uint32_t>(h & 0x3FFu) << 13)) << std::hex << i;
            // A NaN does not round trip: 0x7C01 widens to 0x7F802000 and narrows to 0x7E00, with
            // the payload gone and the sign kept.
            ASSERT_EQ(half(f).bits(), (h & 0x8000u) | 0x7E00u) << std::hex << i;
        } else {
            ASSERT_EQ(half(f).bits(), h) << std::hex << i;
        }
    }
}

TEST(f16_test, every_bfloat16_round_trips_through_float)
{
    for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
        const auto h = static_cast<std::uint16_t>(i);
        const float f = bfloat16::from_bits(h).to_float();
        // Widening just appends 16 zero bits, for NaNs too.
        ASSERT_EQ(to_bits(f), i << 16);
        if (bfloat16_is_nan(h)) {
            ASSERT_EQ(bfloat16(f).bits(), (h & 0x8000u) | 0x7FC0u) << std::hex << i;
        } else {
            ASSERT_EQ(bfloat16(f).bits(), h) << std::hex << i;
        }
    }
}

// Between every two neighbouring finite values: the exact midpoint goes to the
// even one, a hair on either side goes to the nearer one.
template <typename F>
void check_midpoints(std::uint16_t last_finite)
{
    for (std::uint32_t sign : {0x0000u, 0x8000u}) {
        // Stops one short of last_finite so that hi is still finite; infinity has no midpoint to
        // take.
        for (std::uint32_t i = 0; i < last_finite; ++i) {
            const auto lo = static_cast<std::uint16_t>(sign | i);
            const auto hi = static_cast<std::uint16_t>(sign | (i + 1));
            const float a = F::from_bits(lo).to_float();
            const float b = F::from_bits(hi).to_float();
            const float mid = a + (b - a) / 2; // exact: float has the spare bits
            // Neighbouring encodings differ by one, so exactly one of them has a clear last bit.
            // For 0x3C00 and 0x3C01 the midpoint is 1 + 2^-11 and the answer is 0x3C00.
            const std::uint16_t even = (lo & 1u) == 0 ? lo : hi;
            ASSERT_EQ(F(mid).bits(), even) << std::hex << lo;
            // One float step off the midpoint is enough to settle the direction, whichever
            // neighbour is even.
            ASSERT_EQ(F(std::nextafter(mid, a)).bits(), lo) << std::hex << lo;
            ASSERT_EQ(F(std::nextafter(mid, b)).bits(), hi) << std::hex << lo;
        }
    }
}

TEST(f16_test, half_rounds_to_nearest_even_between_all_neighbours)
{
    // 0x7BFF is 65504, the largest finite half.
    check_midpoints<half>(0x7BFF);
}

TEST(f16_test, bfloat16_rounds_to_nearest_even_between_all_neighbours)
{
    check_midpoints<bfloat16>(0x7F7F);
}

TEST(f16_test, half_matches_the_compiler_conversion_on_sampled_floats)
{
    // Lets the compiler's own _Float16 do the conversion and copies out its bits.
    const auto reference = [](float f) {
        const _Float16 h = static_cast<_Float16>(f);
        std::uint16_t bits;
        std::memcpy(&bits, &h, sizeof bits);
        return bits;
    };
    std::mt19937 engine(12345);
    // Odd rounds keep a random sign and fraction but force the exponent field to 0x60 to 0x7F,
    // magnitudes from 2^-31 to just under 2. That covers the half subnormals below 2^-14 and the
    // values that round to zero.
    for (int n = 0; n < 2'000'000; ++n) {
        // Even spread over all bit patterns, and a dense look at the subnormal range.
        const std::uint32_t bits =
            (n % 2 == 0) ? engine() : (engine() & 0x807FFFFFu) | ((0x60u + engine() % 0x20u) << 23);
        const float f = from_bits(bits);
        // NaNs are checked against the fixed quiet pattern plus sign, since the compiler's
        // conversion may carry payload bits over.
        const std::uint16_t expected =
            std::isnan(f) ? static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | 0x7E00u) : reference(f);
        ASSERT_EQ(half(f).bits(), expected) << std::hex << bits;
    }
}

TEST(f16_test, comparison_follows_float_and_nan_is_unordered)
{
    const half nan = half::from_bits(0x7E00);
    EXPECT_EQ(nan <=> nan, std::partial_ordering::unordered);
    EXPECT_EQ(nan <=> half(1.0f), std::partial_ordering::unordered);
    EXPECT_FALSE(nan == nan);
    // The two zeros differ in their bits, so comparing encodings would get this wrong.
    EXPECT_TRUE(half(0.0f) == half(-0.0f));
    EXPECT_TRUE(half(-1.0f) < half(0.5f));
    EXPECT_TRUE(half::from_bits(0x0001) > half(0.0f));
    const bfloat16 bnan = bfloat16::from_bits(0xFFC0);
    EXPECT_EQ(bnan <=> bfloat16(2.0f), std::partial_ordering::unordered);
    EXPECT_TRUE(bfloat16(-0.0f) == bfloat16(0.0f));
    EXPECT_TRUE(bfloat16(3.0f) > bfloat16(2.0f));
}

} // namespace
