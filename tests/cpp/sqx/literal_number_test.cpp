/*
 * Checks how a numeric literal is fitted to a column type for comparisons. exact_value gives the
 * literal as a value of the type or nothing, bound_value gives the nearest usable end of a range
 * together with an empty flag, and equal_range gives the span of values equal to the literal. The
 * early tests use fixed tables at the edges of the types. The last one walks thousands of
 * neighbouring 64-bit integers and compares the ranges with plain double comparisons, since many
 * such integers share one double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "query_core/literal_number.hpp"

namespace {

using sqx::impl::bound_side;
using sqx::impl::bound_value;
using sqx::impl::exact_value;
using sqx::impl::literal_number;

// The 128-bit parameter holds the full range of both signed and unsigned 64-bit integers.
literal_number integer(__int128 v)
{
    return literal_number::of_integer(v);
}
literal_number real(double v)
{
    return literal_number::of_float(v);
}

TEST(exact_value, integer_types_refuse_what_they_cannot_hold)
{
    struct row {
        std::string name;
        literal_number n;
        std::optional<std::int64_t> as_uint8, as_int8, as_int64;
    };
    // A float literal is accepted when it is whole and in range, so 2.0 fits all three types but
    // 2.9 is refused rather than cut to 2. The double -2^63 is exactly the lowest int64 and must
    // be taken, while 1e19 lies above the int64 maximum.
    const std::vector<row> cases = {
        {"300", integer(300), std::nullopt, std::nullopt, 300},
        {"255", integer(255), 255, std::nullopt, 255},
        {"-128", integer(-128), std::nullopt, -128, -128},
        {"-129", integer(-129), std::nullopt, std::nullopt, -129},
        {"2.0", real(2.0), 2, 2, 2},
        {"2.9", real(2.9), std::nullopt, std::nullopt, std::nullopt},
        {"-0.5", real(-0.5), std::nullopt, std::nullopt, std::nullopt},
        {"1e19", real(1e19), std::nullopt, std::nullopt, std::nullopt},
        {"-2^63", real(-9223372036854775808.0), std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"inf", real(INFINITY), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto u8 = exact_value<std::uint8_t>(c.n);
        const auto i8 = exact_value<std::int8_t>(c.n);
        const auto i64 = exact_value<std::int64_t>(c.n);
        // Presence is compared before the value. These checks do not stop the test on failure, so
        // the inner condition keeps an empty optional from being dereferenced.
        EXPECT_EQ(u8.has_value(), c.as_uint8.has_value());
        if (u8 && c.as_uint8) {
            EXPECT_EQ(*u8, *c.as_uint8);
        }
        EXPECT_EQ(i8.has_value(), c.as_int8.has_value());
        if (i8 && c.as_int8) {
            EXPECT_EQ(*i8, *c.as_int8);
        }
        EXPECT_EQ(i64.has_value(), c.as_int64.has_value());
        if (i64 && c.as_int64) {
            EXPECT_EQ(*i64, *c.as_int64);
        }
    }
}

TEST(exact_value, unsigned_64_bit_takes_its_whole_range)
{
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64. The next double is 2^64
    // itself, one more than the type's maximum, so the range check has to exclude it.
    EXPECT_EQ(exact_value<std::uint64_t>(real(18446744073709549568.0)), std::uint64_t{18446744073709549568ull});
    EXPECT_FALSE(exact_value<std::uint64_t>(real(18446744073709551616.0)));
    EXPECT_EQ(exact_value<std::uint64_t>(integer(std::numeric_limits<std::int64_t>::max())),
              std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(exact_value<std::uint64_t>(integer(-1)));
}

TEST(exact_value, floating_types_take_only_the_values_they_hold)
{
    // 0.1 is no float: the float nearest it is another number.
    EXPECT_FALSE(exact_value<float>(real(0.1)));
    EXPECT_EQ(exact_value<float>(real(0.5)), 0.5f);
    EXPECT_EQ(exact_value<double>(real(0.1)), 0.1);
    // 16777217 is 2^24 + 1, the first positive integer a float cannot hold; 2^24 on the line below
    // is exact.
    EXPECT_FALSE(exact_value<float>(integer(16777217)));
    EXPECT_EQ(exact_value<float>(integer(16777216)), 16777216.0f);
    EXPECT_FALSE(exact_value<base::half>(real(0.1)));
    // NaN is refused although float has a NaN, while infinity below is accepted as a value the
    // type holds.
    EXPECT_FALSE(exact_value<float>(real(NAN)));
    EXPECT_FALSE(exact_value<float>(real(1e300)));
    EXPECT_EQ(exact_value<float>(real(INFINITY)), INFINITY);
    EXPECT_EQ(exact_value<double>(integer(7)), 7.0);
    // The largest finite half is 65504, so a million must give nothing rather than turn into
    // infinity.
    EXPECT_FALSE(exact_value<base::half>(real(1e6)));
    ASSERT_TRUE(exact_value<base::bfloat16>(real(1.0)));
    EXPECT_EQ(static_cast<float>(*exact_value<base::bfloat16>(real(1.0))), 1.0f);
}

TEST(exact_value, bool_is_true_for_any_nonzero_number)
{
    // Unlike the integer types, bool accepts a fraction: 0.5 is nonzero and so becomes true.
    EXPECT_EQ(exact_value<bool>(real(0.5)), true);
    EXPECT_EQ(exact_value<bool>(integer(0)), false);
    EXPECT_EQ(exact_value<bool>(integer(7)), true);
}

TEST(bound_value, integer_bounds_clamp_and_round_inwards)
{
    struct row {
        std::string name;
        literal_number n;
        bound_side side;
        std::int64_t value;
        bool empty;
    };
    // A lower bound rounds up and an upper bound rounds down, so 1.5 gives 2 and 1. Out of range,
    // the side decides: x <= 300 admits every uint8 and clamps to 255, whereas x >= 300 admits
    // none. The latter also reports 255, so callers must look at empty before using value.
    const std::vector<row> cases = {
        {"upper 300", integer(300), bound_side::upper, 255, false},
        {"lower 300", integer(300), bound_side::lower, 255, true},
        {"lower -5", integer(-5), bound_side::lower, 0, false},
        {"upper -5", integer(-5), bound_side::upper, 0, true},
        {"lower 1.5", real(1.5), bound_side::lower, 2, false},
        {"upper 1.5", real(1.5), bound_side::upper, 1, false},
        {"lower -0.5", real(-0.5), bound_side::lower, 0, false},
        {"upper 1e300", real(1e300), bound_side::upper, 255, false},
        {"lower -inf", real(-INFINITY), bound_side::lower, 0, false},
        {"upper 255.0", real(255.0), bound_side::upper, 255, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = bound_value<std::uint8_t>(c.n, c.side);
        EXPECT_EQ(b.value, c.value);
        EXPECT_EQ(b.empty, c.empty);
    }
}

TEST(bound_value, int64_bounds_beyond_range_never_become_the_lowest_value)
{
    // Converting 1e30 straight to int64 is undefined in C++, so the limit has to be chosen before
    // any cast. As an upper bound it admits the whole type, and as a lower bound it admits
    // nothing.
    const auto upper = bound_value<std::int64_t>(real(1e30), bound_side::upper);
    EXPECT_EQ(upper.value, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(upper.empty);
    const auto lower = bound_value<std::int64_t>(real(-1e30), bound_side::lower);
    EXPECT_EQ(lower.value, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(lower.empty);
    EXPECT_TRUE(bound_value<std::int64_t>(real(1e30), bound_side::lower).empty);
}

TEST(bound_value, bool_bounds_round_inwards)
{
    // With false as 0 and true as 1, x >= 0.5 leaves only true and x <= 0.5 leaves only false. For
    // 2, the lower bound is empty and the upper one admits both values.
    EXPECT_EQ(bound_value<bool>(real(0.5), bound_side::lower).value, true);
    EXPECT_EQ(bound_value<bool>(real(0.5), bound_side::upper).value, false);
    EXPECT_TRUE(bound_value<bool>(integer(2), bound_side::lower).empty);
    EXPECT_EQ(bound_value<bool>(integer(2), bound_side::upper).value, true);
}

TEST(bound_value, floating_bounds_move_to_the_nearest_value_inside_the_range)
{
    // (literal, side, bound): a bound no value of the type equals moves to
    // the next value on the range's side; beyond the finite values that is
    // the largest finite value or an infinity.
    const float max = std::numeric_limits<float>::max();
    const float tenth = 0.1f; // above 0.1
    const struct {
        double literal;
        bound_side side;
        float bound;
    } cases[] = {
        {0.1, bound_side::lower, tenth},         {0.1, bound_side::upper, std::nextafter(tenth, 0.0f)},
        {0.5, bound_side::lower, 0.5f},          {0.5, bound_side::upper, 0.5f},
        {1e300, bound_side::upper, max},         {1e300, bound_side::lower, INFINITY},
        {-1e300, bound_side::lower, -max},       {-1e300, bound_side::upper, -INFINITY},
        {INFINITY, bound_side::upper, INFINITY},
    };
    // No case here is empty, not even a lower bound of 1e300: infinity still satisfies it, where
    // an integer type would have no value left.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.literal << (c.side == bound_side::lower ? " lower" : " upper"));
        const auto b = bound_value<float>(real(c.literal), c.side);
        EXPECT_FALSE(b.empty);
        EXPECT_EQ(b.value, c.bound);
    }
    EXPECT_EQ(bound_value<double>(integer(-3), bound_side::lower).value, -3.0);
    // No value compares as at least NaN, so the range is empty.
    EXPECT_TRUE(bound_value<float>(real(NAN), bound_side::lower).empty);
    // The half types step by one of their own values.
    const float half_tenth = static_cast<float>(base::half(0.1f));
    const float half_low = static_cast<float>(bound_value<base::half>(real(0.1), bound_side::lower).value);
    const float half_high = static_cast<float>(bound_value<base::half>(real(0.1), bound_side::upper).value);
    // The two bounds must fall on opposite sides of 0.1, whichever side the nearest half is on.
    // half_tenth appears only in the failure message.
    EXPECT_TRUE(half_low >= 0.1f && half_high < 0.1f) << half_low << " " << half_high << " " << half_tenth;
    // 65505 lies just past the largest finite half, so the upper bound steps back to 65504 and the
    // lower bound goes up to infinity.
    EXPECT_EQ(static_cast<float>(bound_value<base::half>(real(65505), bound_side::upper).value), 65504.0f);
    EXPECT_EQ(static_cast<float>(bound_value<base::half>(real(65505), bound_side::lower).value), INFINITY);
    // Negative and positive zero compare equal, so this accepts a zero of either sign.
    EXPECT_EQ(static_cast<float>(bound_value<base::half>(real(-0.0), bound_side::lower).value), 0.0f);
}

} // namespace

namespace {

// Checks, for every value of T within 5000 of `centre`, that the equal
// range and both bounds of `v` select exactly the values whose double
// satisfies the comparison.
template <typename T>
void expect_double_comparisons(double v, __int128 centre)
{
    const auto equal = sqx::impl::equal_range<T>(real(v));
    const auto lower = bound_value<T>(real(v), bound_side::lower);
    const auto upper = bound_value<T>(real(v), bound_side::upper);
    // The limits and the counter are 128 bits wide so that centre plus or minus 5000 cannot
    // overflow near the ends of T, and so that ++x can step past the maximum and end the loop.
    const __int128 lo = std::numeric_limits<T>::lowest();
    const __int128 hi = std::numeric_limits<T>::max();
    for (__int128 x = std::max(lo, centre - 5000); x <= std::min(hi, centre + 5000); ++x) {
        const T t = static_cast<T>(x);
        // The reference answer compares doubles, so an integer that rounds to v counts as equal to
        // it: 2^53 + 1 becomes 2^53.
        const double d = static_cast<double>(t);
        // The empty flags are tested first because an empty bound still carries a value. A lower
        // bound clamped to the maximum would otherwise select that maximum.
        const bool in_equal = !equal.empty && equal.low <= t && t <= equal.high;
        ASSERT_EQ(in_equal, d == v) << static_cast<long double>(x);
        ASSERT_EQ(!lower.empty && t >= lower.value, d >= v) << static_cast<long double>(x);
        ASSERT_EQ(!upper.empty && t <= upper.value, d <= v) << static_cast<long double>(x);
    }
}

} // namespace

TEST(equal_range, floating_literals_on_64_bit_integers_select_the_values_whose_double_they_are)
{
    const double two63 = std::ldexp(1.0, 63);
    const __int128 i64_max = std::numeric_limits<std::int64_t>::max();
    // The literals sit where rounding matters. From 2^53 the doubles are 2 apart, so 2^53 equals
    // two integers, itself and the next one; 2^63 - 1024 is the largest double below 2^63. 1e30
    // lies outside the type, and 2.5 equals no integer.
    for (const double v : {two63, two63 - 1024.0, std::ldexp(1.0, 53), std::ldexp(1.0, 53) + 2.0, 1e30, 5.0, 2.5}) {
        SCOPED_TRACE(v);
        // 2^63 is one above the int64 maximum, so the centre is capped to keep the window on
        // values that exist. The negated call needs no such cap, because -2^63 is the lowest
        // int64.
        expect_double_comparisons<std::int64_t>(v,
                                                std::min<__int128>(i64_max, static_cast<__int128>(std::min(v, two63))));
        expect_double_comparisons<std::int64_t>(-v, -static_cast<__int128>(std::min(v, two63)));
    }
    const double two64 = std::ldexp(1.0, 64);
    const __int128 u64_max = std::numeric_limits<std::uint64_t>::max();
    for (const double v : {two64, two64 - 2048.0, two63, std::ldexp(1.0, 53) + 1.0, 0.0, -1.0, -1e30}) {
        SCOPED_TRACE(v);
        // The centre is limited in double first and then to the range of uint64, so -1e30 becomes
        // -1 and then 0, and 2^64 becomes the maximum.
        expect_double_comparisons<std::uint64_t>(
            v, std::clamp<__int128>(static_cast<__int128>(std::max(std::min(v, two64), -1.0)), 0, u64_max));
    }
    // 513 int64 values round to 2^63; the first is 2^63 - 512.
    const auto top = sqx::impl::equal_range<std::int64_t>(real(two63));
    // Doubles just below 2^63 are 1024 apart, so 2^63 - 512 is a tie that rounds to even, up to
    // 2^63. One less rounds down to 2^63 - 1024 and stays outside the range.
    EXPECT_EQ(top.low, std::numeric_limits<std::int64_t>::max() - 511);
    EXPECT_EQ(top.high, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(sqx::impl::equal_range<std::int64_t>(real(NAN)).empty);
    // Integer literals stay exact.
    const auto exact = sqx::impl::equal_range<std::int64_t>(integer(9007199254740993));
    EXPECT_EQ(exact.low, 9007199254740993);
    EXPECT_EQ(exact.high, 9007199254740993);
}
