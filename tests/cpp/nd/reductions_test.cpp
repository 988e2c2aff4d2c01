/*
 * Runs nd::amin, amax, sum, prod and avg through one function-pointer type, so that a table row
 * can name its reduction beside its input and expected result. Arrays in the tables are reduced as
 * built and, unless they are scalars, again wrapped by opaque(), with the same outcome expected on
 * both paths. Integer sums and products are judged by their final total, so a partial total may
 * leave the dtype and come back, while floating-point ones round at each step. The later tests pin
 * the exact overflow messages and the exception types for input that can't be reduced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/reductions/reductions.hpp"
#include "nd/values/exceptions.hpp"

// Reductions of whole arrays to inline scalars: the result dtype and value
// for each dtype family, sums and products past their dtype, NaN
// handling, empty arrays and refusals.

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::opaque;

using reduction = nd::array (*)(nd::array);

// The array is held by value, so each row owns its input and can be reduced twice, once directly
// and once through opaque().
struct reduction_case {
    const char* name;
    reduction op;
    nd::array a;
    dtype result;
    // An integer expected here must be exact in a double, or neighbours compare equal: -128, 2^63
    // and 2^70 are exact, while 2^63 - 1 would round to 2^63.
    double expected; // read through value<double>
};

// Uses EXPECT rather than ASSERT, so a wrong header still lets the caller go on to compare the
// value. The flags are compared as a whole: a scalar that is contiguous but carries one more flag
// fails too.
void expect_inline_scalar(const nd::array& r, dtype d)
{
    EXPECT_EQ(r.mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(r.ndim(), 0);
    EXPECT_EQ(r.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(r.dtype(), d);
}

// Empty input is not an error here: sum, amin, amax and avg give 0 and prod gives 1, each still in
// the result dtype of its reduction. avg answers in float64 for all the inputs listed, while the
// other four keep the dtype of their argument.
TEST(reductions, values_and_result_dtypes)
{
    // Placed after a number in this table, where it is passed over: {1, NaN} has the maximum 1. A
    // NaN in first place behaves differently and has its own test, nan_first_element_stays.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One clear and two set flags separate the boolean rules: sum is 1 as soon as one flag is set
    // and doesn't count to 2, prod is 0 because one is clear, and avg does count, giving 2/3.
    const nd::array bools = make<bool>({false, true, true}, {3});
    // The integer rows that leave their dtype midway show that only the end result must fit. For
    // int8, 100 + 100 is 200, above 127, but adding -90 ends at 110; 16 * 8 is 128, and the factor
    // -1 turns it into -128, the smallest int8. A 0 rescues a product of any size: 65536 * 65536
    // is 2^32, past int32, and (-2^63)^3 is past even 128 bits, yet both end at 0.
    const reduction_case cases[] = {
        {"amax int8 signed", nd::amax, make<std::int8_t>({-3, -1, -2}, {3}), dtype::int8, -1},
        {"amin uint8 unsigned", nd::amin, make<std::uint8_t>({5, 0, 7}, {3}), dtype::uint8, 0},
        {"amin uint64 above int64", nd::amin, make<std::uint64_t>({std::uint64_t{1} << 63, 3}, {2}), dtype::uint64, 3},
        {"amax of empty float32", nd::amax, make<float>({}, {0}), dtype::float32, 0},
        {"amin of empty int16", nd::amin, make<std::int16_t>({}, {0}), dtype::int16, 0},
        {"prod of empty", nd::prod, make<std::int32_t>({}, {0}), dtype::int32, 1},
        {"sum of empty", nd::sum, make<double>({}, {0}), dtype::float64, 0},
        {"sum uint8 at its largest", nd::sum, make<std::uint8_t>({200, 55}, {2}), dtype::uint8, 255},
        {"sum int8 back inside after passing it", nd::sum, make<std::int8_t>({100, 100, -90}, {3}), dtype::int8, 110},
        {"prod uint16 at its largest", nd::prod, make<std::uint16_t>({255, 257}, {2}), dtype::uint16, 65535},
        {"prod int8 brought back to its smallest by a sign", nd::prod, make<std::int8_t>({16, 8, -1}, {3}), dtype::int8,
         -128},
        {"prod int32 past its dtype then 0", nd::prod, make<std::int32_t>({65536, 65536, 0}, {3}), dtype::int32, 0},
        {"prod int64 past 128 bits then 0", nd::prod,
         make<std::int64_t>({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::min(), 0},
                            {4}),
         dtype::int64, 0},
        {"prod int64 signs", nd::prod, make<std::int64_t>({-3, 5, -7}, {3}), dtype::int64, 105},
        {"sum int64 at its smallest", nd::sum,
         make<std::int64_t>({std::numeric_limits<std::int64_t>::min() + 2, -2}, {2}), dtype::int64,
         static_cast<double>(std::numeric_limits<std::int64_t>::min())},
        {"sum bool any", nd::sum, bools, dtype::boolean, 1},
        {"prod bool all", nd::prod, bools, dtype::boolean, 0},
        {"amax bool", nd::amax, bools, dtype::boolean, 1},
        {"amin bool", nd::amin, bools, dtype::boolean, 0},
        {"amin bool all set", nd::amin, make<bool>({true, true}, {2}), dtype::boolean, 1},
        {"prod bool empty", nd::prod, make<bool>({}, {0}), dtype::boolean, 1},
        {"avg bool fraction", nd::avg, bools, dtype::float64, 2.0 / 3.0},
        {"avg int32", nd::avg, make<std::int32_t>({1, 2}, {2}), dtype::float64, 1.5},
        {"avg signed int8", nd::avg, make<std::int8_t>({-4, 2}, {2}), dtype::float64, -1},
        {"avg uint64 unsigned", nd::avg, make<std::uint64_t>({std::uint64_t{1} << 63, std::uint64_t{1} << 63}, {2}),
         dtype::float64, 9223372036854775808.0},
        {"avg int128 signed", nd::avg, make<__int128>({-6, 2}, {2}), dtype::float64, -2},
        {"avg empty", nd::avg, make<std::int32_t>({}, {0}), dtype::float64, 0},
        {"amax NaN last", nd::amax, make<float>({1, nan}, {2}), dtype::float32, 1},
        {"amin NaN in the middle", nd::amin, make<double>({3, std::nan(""), 2}, {3}), dtype::float64, 2},
        {"amax float16 NaN skipped", nd::amax,
         make<base::half>({base::half(1.0f), base::half::from_bits(0x7E00), base::half(-2.0f)}, {3}), dtype::float16,
         1},
        {"amin bfloat16", nd::amin, make<base::bfloat16>({base::bfloat16(3.0f), base::bfloat16(-0.5f)}, {2}),
         dtype::bfloat16, -0.5},
        {"amax int128 signed", nd::amax, make<__int128>({-1, -7, static_cast<__int128>(1) << 70}, {3}), dtype::int128,
         std::ldexp(1.0, 70)},
        {"amin int128 negative", nd::amin, make<__int128>({-1, -7, 3}, {3}), dtype::int128, -7},
        {"sum over a matrix", nd::sum, make<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}), dtype::int32, 21},
        {"prod float64", nd::prod, make<double>({1.5, -2, 4}, {3}), dtype::float64, -12},
        // 2048 + 1 is not a float16: each step rounds back, so adding 1 to
        // 2048 twice stays 2048, where one float32 sum would give 2050.
        {"sum float16 rounds every step", nd::sum,
         make<base::half>({base::half(2048.0f), base::half(1.0f), base::half(1.0f)}, {3}), dtype::float16, 2048},
        {"prod bfloat16", nd::prod, make<base::bfloat16>({base::bfloat16(3.0f), base::bfloat16(-2.0f)}, {2}),
         dtype::bfloat16, -6},
        {"sum of a scalar", nd::sum, nd::array(std::int16_t{-9}), dtype::int16, -9},
    };
    for (const auto& c : cases) {
        // The assertions sit in a loop and share their line numbers, so the row name is what tells
        // a failure apart.
        SCOPED_TRACE(c.name);
        const nd::array r = c.op(c.a);
        expect_inline_scalar(r, c.result);
        // Compared exactly, without a tolerance: the boolean average has to be the very double
        // that 2.0 / 3.0 yields.
        EXPECT_EQ(r.value<double>(0), c.expected);
        // The evaluation of a non-contiguous argument gives the same result.
        if (c.a.ndim() > 0) {
            // Skipped for the scalar row, which has no dimensions. Only the value is compared
            // again, as the header was checked on the direct result.
            EXPECT_EQ(c.op(opaque(c.a)).value<double>(0), c.expected);
        }
    }
}

// Neighbouring float32 values near 1e8 lie 8 apart, so each added 1 is less than half a step and
// rounds away, four times over.
TEST(reductions, float_sums_accumulate_in_order_in_the_element_type)
{
    // 1e8 + 1 + ... in float32 stays 1e8 when added one after another.
    const nd::array a = make<float>({1e8f, 1, 1, 1, 1}, {5});
    EXPECT_EQ(nd::sum(a).value<float>(0), 1e8f);
    // avg adds in float64, where the ones survive: 100000004 / 5 is 20000000.8, while a total
    // stuck at 1e8 would give 20000000.
    EXPECT_EQ(nd::avg(a).value<double>(0), (1e8 + 4) / 5);
}

// The position of a NaN matters to amin and amax: in first place it is the result, later it is
// skipped. That agrees with starting from the first element and replacing it only when a
// comparison holds, since ordered comparisons with NaN are false.
TEST(reductions, nan_first_element_stays)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const reduction op : {nd::amax, nd::amin}) {
        EXPECT_TRUE(std::isnan(op(make<float>({nan, 1}, {2})).value<float>(0)));
        EXPECT_TRUE(
            std::isnan(op(make<base::half>({base::half::from_bits(0x7E00), base::half(1.0f)}, {2})).value<float>(0)));
    }
}

// The five reductions share their refusals, and the exception type tells the reasons apart: text
// and object arrays are non-numeric, a default-constructed array is an invalid operation, and an
// error raised while evaluating the argument keeps its own type.
TEST(reductions, refusals)
{
    for (const reduction op : {nd::amin, nd::amax, nd::sum, nd::prod, nd::avg}) {
        try {
            op(nd::make_string_array("abc"));
            // Reached only when nothing was thrown. FAIL() leaves the test function at once, so
            // the remaining checks don't run.
            FAIL();
        } catch (const nd::non_numeric_dtype& e) {
            EXPECT_EQ(std::string(e.what()), "Dtype str is not numeric.");
        }
        EXPECT_THROW(op(nd::testing::iota_of(dtype::object, icm::shape{2})), nd::non_numeric_dtype);
        EXPECT_THROW(op(nd::array()), nd::invalid_operation);
        // Errors of the evaluation pass through.
        EXPECT_THROW(op(nd::testing::failing(dtype::int32, icm::shape{2}, 1)), nd::division_by_zero);
    }
}

} // namespace

namespace {

// Turns the outcome into text, so a sum that wrongly succeeds shows up as "no error" beside the
// expected message. Other exception types are not caught and fail the test by escaping.
std::string sum_error(const nd::array& a)
{
    try {
        (void)nd::sum(a);
    } catch (const nd::integer_overflow& e) {
        return e.what();
    }
    return "no error";
}

// The message carries the true total, not a wrapped one: uint8 200 + 100 reports 300, where eight
// bits would hold 44.
TEST(reductions, an_integer_sum_past_its_dtype_is_refused)
{
    // Five times 2^62 is 23058430092136939520, which is past 2^64 as well, so the reported total
    // can't come from a 64-bit accumulator.
    constexpr std::int64_t two_62 = std::int64_t{1} << 62;
    const struct {
        const char* name;
        nd::array a;
        // Ends with the total, except in the int128 row: its largest value plus 1 is 2^127, and
        // there the message stops after the dtype.
        std::string error;
    } cases[] = {
        {"uint8", make<std::uint8_t>({200, 100}, {2}), "Integer overflow in SUM of uint8: 300"},
        {"int8 below", make<std::int8_t>({-100, -100}, {2}), "Integer overflow in SUM of int8: -200"},
        {"uint16", make<std::uint16_t>({65535, 1}, {2}), "Integer overflow in SUM of uint16: 65536"},
        {"int32 of 3,000 millions",
         nd::impl::make_vector_array_with_shape<std::int32_t>(icm::vector<std::int32_t>(3000, 1000000),
                                                              icm::shape{3000}),
         "Integer overflow in SUM of int32: 3000000000"},
        {"uint32", make<std::uint32_t>({4294967295u, 1}, {2}), "Integer overflow in SUM of uint32: 4294967296"},
        {"int64 five times 2^62", make<std::int64_t>({two_62, two_62, two_62, two_62, two_62}, {5}),
         "Integer overflow in SUM of int64: 23058430092136939520"},
        {"int64 below", make<std::int64_t>({std::numeric_limits<std::int64_t>::min(), -1}, {2}),
         "Integer overflow in SUM of int64: -9223372036854775809"},
        {"uint64", make<std::uint64_t>({std::numeric_limits<std::uint64_t>::max(), 1}, {2}),
         "Integer overflow in SUM of uint64: 18446744073709551616"},
        {"int128", make<__int128>({static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1), 1}, {2}),
         "Integer overflow in SUM of int128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sum_error(c.a), c.error);
        // The message must name the same dtype and total when the argument has to be evaluated
        // first.
        EXPECT_EQ(sum_error(opaque(c.a)), c.error);
    }
}

// Works as sum_error does, for products.
std::string prod_error(const nd::array& a)
{
    try {
        (void)nd::prod(a);
    } catch (const nd::integer_overflow& e) {
        return e.what();
    }
    return "no error";
}

// Covers the nearest misses on both sides: int8 16 * 8 is 128, one past the largest, although the
// same factors followed by -1 are accepted in values_and_result_dtypes.
TEST(reductions, an_integer_product_past_its_dtype_is_refused)
{
    // Its negation, 2^63, is one past the largest int64, so multiplying by -1 is enough to
    // overflow. Three such factors make -2^189, too big for 128 bits, and the message then names
    // no product.
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    // Shifting an all-ones unsigned value right by one clears the sign bit and leaves 2^127 - 1.
    // Twice that is 2^128 - 2, past int128 but still printed in full, unlike the overflowing
    // int128 sum; -int128_max - 1 is the smallest int128.
    const __int128 int128_max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
    const struct {
        const char* name;
        nd::array a;
        std::string error;
    } cases[] = {
        {"uint8", make<std::uint8_t>({16, 17}, {2}), "Integer overflow in PROD of uint8: 272"},
        {"int8 one past its largest", make<std::int8_t>({16, 8}, {2}), "Integer overflow in PROD of int8: 128"},
        {"int8 below", make<std::int8_t>({-16, 9}, {2}), "Integer overflow in PROD of int8: -144"},
        {"uint16", make<std::uint16_t>({65535, 65535}, {2}), "Integer overflow in PROD of uint16: 4294836225"},
        {"int32", make<std::int32_t>({65536, 65536, 3}, {3}), "Integer overflow in PROD of int32: 12884901888"},
        {"int64 smallest times -1", make<std::int64_t>({int64_min, -1}, {2}),
         "Integer overflow in PROD of int64: 9223372036854775808"},
        {"uint64", make<std::uint64_t>({std::numeric_limits<std::uint64_t>::max(), 2}, {2}),
         "Integer overflow in PROD of uint64: 36893488147419103230"},
        {"int64 past 128 bits", make<std::int64_t>({int64_min, int64_min, int64_min}, {3}),
         "Integer overflow in PROD of int64"},
        {"int128", make<__int128>({int128_max, 2}, {2}),
         "Integer overflow in PROD of int128: 340282366920938463463374607431768211454"},
        {"int128 smallest times -1", make<__int128>({-int128_max - 1, -1}, {2}),
         "Integer overflow in PROD of int128: 170141183460469231731687303715884105728"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prod_error(c.a), c.error);
        EXPECT_EQ(prod_error(opaque(c.a)), c.error);
    }
}

} // namespace
