/*
 * Fixes the result dtypes of array arithmetic and the values, error texts and bit patterns that
 * its kernels give. Most tests walk a table of cases, build the operands with scalar_of from a
 * dtype and a double, and call the public operators, which combine scalars at once. Overflow is
 * also tested on vector-backed arrays, whose operations do their work when passed to eval. The
 * 128-bit test goes below the operators and calls the kernel and element functions directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

// Result dtypes of the arithmetic operators and the element functions'
// arithmetic, read through the operators on scalars.

namespace {

using nd::dtype;

// In the table below, unk marks a pair without a common dtype. A non-numeric entry such as str or
// byt is a promotion that exists but that the operators still refuse, with a different exception.
constexpr dtype b = dtype::boolean, u8 = dtype::uint8, u16 = dtype::uint16, u32 = dtype::uint32, u64 = dtype::uint64,
                i8 = dtype::int8, i16 = dtype::int16, i32 = dtype::int32, i64 = dtype::int64, f32 = dtype::float32,
                f64 = dtype::float64, str = dtype::str, obj = dtype::object, byt = dtype::bytes, bf16 = dtype::bfloat16,
                f16 = dtype::float16, i128 = dtype::int128, unk = dtype::unknown;

// Rows: left operand; columns: right operand, in dtype code order.
constexpr dtype expected_promotion[18][18] = {
    {b, u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, str, unk, byt, bf16, f16, i128, unk},             // bool
    {u8, u8, u16, u32, u64, i16, i16, i32, i64, f32, f64, str, unk, byt, bf16, f16, i128, unk},           // uint8
    {u16, u16, u16, u32, u64, i32, i32, i32, i64, f32, f64, str, unk, byt, f32, f32, i128, unk},          // uint16
    {u32, u32, u32, u32, u64, i64, i64, i64, i64, f64, f64, str, unk, byt, f64, f64, i128, unk},          // uint32
    {u64, u64, u64, u64, u64, f64, f64, f64, f64, f64, f64, str, unk, byt, f64, f64, i128, unk},          // uint64
    {i8, i16, i32, i64, f64, i8, i16, i32, i64, f32, f64, str, unk, byt, bf16, f16, i128, unk},           // int8
    {i16, i16, i32, i64, f64, i16, i16, i32, i64, f32, f64, str, unk, byt, f32, f32, i128, unk},          // int16
    {i32, i32, i32, i64, f64, i32, i32, i32, i64, f64, f64, str, unk, byt, f64, f64, i128, unk},          // int32
    {i64, i64, i64, i64, f64, i64, i64, i64, i64, f64, f64, str, unk, byt, f64, f64, i128, unk},          // int64
    {f32, f32, f32, f64, f64, f32, f32, f64, f64, f32, f64, str, unk, byt, f32, f32, f64, unk},           // float32
    {f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, str, unk, byt, f64, f64, f64, unk},           // float64
    {str, str, str, str, str, str, str, str, str, str, str, str, unk, str, str, str, str, unk},           // str
    {unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, obj, unk, unk, unk, unk, unk},           // object
    {byt, byt, byt, byt, byt, byt, byt, byt, byt, byt, byt, str, unk, byt, byt, byt, byt, unk},           // bytes
    {bf16, bf16, f32, f64, f64, bf16, f32, f64, f64, f32, f64, str, unk, byt, bf16, f16, f64, unk},       // bfloat16
    {f16, f16, f32, f64, f64, f16, f32, f64, f64, f32, f64, str, unk, byt, f16, f16, f64, unk},           // float16
    {i128, i128, i128, i128, i128, i128, i128, i128, i128, f64, f64, str, unk, byt, f64, f64, i128, unk}, // int128
    {unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk, unk},           // unknown
};

// A scalar of dtype d holding v (non-numeric dtypes: a one-byte inline value,
// enough for the operators, which look only at the dtype before failing).
nd::array scalar_of(dtype d, double v)
{
    if (!nd::is_numeric(d)) {
        return nd::array::inline_value(d, std::string_view("x"));
    }
    return nd::visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        // The lambda must compile for whatever types visit_dtype passes, so a type that cannot be
        // held inline gets an empty array here instead of a constructor call that would not build.
        if constexpr (!nd::impl::inline_scalar<T>) {
            return {};
        } else if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
            // The 16-bit types are built from float, so v is rounded twice; the operands used in
            // this file are exact in both formats.
            return nd::array(T(static_cast<float>(v)));
        } else if constexpr (std::is_floating_point_v<T>) {
            return nd::array(static_cast<T>(v));
        } else if constexpr (std::is_same_v<T, bool>) {
            return nd::array(v != 0.0);
        } else {
            // v must fit both int64 and T. The largest int64 cannot be passed this way, since
            // 9223372036854775807 becomes 9223372036854775808 as a double, which is out of range
            // for the cast. Tests at the 64-bit limits therefore build nd::array directly.
            return nd::array(static_cast<T>(static_cast<std::int64_t>(v)));
        }
    });
}

TEST(arithmetic_dtypes, promotion_table_matches_every_cell_and_drives_the_operators)
{
    for (std::uint8_t l = 0; l < 18; ++l) {
        for (std::uint8_t r = 0; r < 18; ++r) {
            const dtype left = static_cast<dtype>(l);
            const dtype right = static_cast<dtype>(r);
            const dtype want = expected_promotion[l][r];
            SCOPED_TRACE(std::string(nd::dtype_name(left)) + " with " + std::string(nd::dtype_name(right)));
            // The library table is flat and row-major: uint64 (4) with int8 (5) is entry 4 * 18 +
            // 5 = 77 and must be float64. A mismatch ends the test at once, because the branches
            // below choose their expectation from this cell.
            ASSERT_EQ(static_cast<dtype>(nd::binary_result_dtype[l * 18 + r]), want);
            if (nd::is_numeric(want)) {
                EXPECT_EQ(nd::add(scalar_of(left, 1), scalar_of(right, 1)).dtype(), want);
                EXPECT_EQ(nd::multiply(scalar_of(left, 1), scalar_of(right, 1)).dtype(), want);
                // Division applies a second mapping after promotion: two uint8 operands promote to
                // uint8, but their quotient is float16.
                EXPECT_EQ(nd::divide(scalar_of(left, 1), scalar_of(right, 1)).dtype(), nd::division_result_dtype(want));
            } else if (want == unk) {
                // No common dtype and a common dtype that is not numeric are separate errors.
                // Object with float32 lands here, while str with int32 promotes to str and takes
                // the branch below.
                EXPECT_THROW(nd::subtract(scalar_of(left, 1), scalar_of(right, 1)), nd::unknown_dtype);
            } else {
                EXPECT_THROW(nd::multiply(scalar_of(left, 1), scalar_of(right, 1)), nd::non_numeric_dtype);
            }
        }
    }
}

TEST(arithmetic_dtypes, refusals_name_the_result_dtype)
{
    struct refusal {
        dtype left, right;
        // Chooses divide over add, because the same operands can fail with different texts. For
        // object with float32, add reports an unknown dtype, while divide looks up the division
        // dtype of unknown and reports that as not numeric.
        bool divide;
        std::string message;
    };
    const refusal cases[] = {
        {str, i32, false, "Dtype str is not numeric."},  {byt, str, false, "Dtype str is not numeric."},
        {byt, f32, true, "Dtype bytes is not numeric."}, {obj, obj, false, "Dtype object is not numeric."},
        {obj, f32, false, "Dtype is unknown."},          {obj, f32, true, "Dtype unknown is not numeric."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            if (c.divide) {
                static_cast<void>(nd::divide(scalar_of(c.left, 1), scalar_of(c.right, 1)));
            } else {
                static_cast<void>(nd::add(scalar_of(c.left, 1), scalar_of(c.right, 1)));
            }
            ADD_FAILURE() << "no error";
        } catch (const nd::exception& e) {
            // Catching the common base class lets one handler serve both kinds of refusal; the
            // text tells them apart.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(arithmetic_dtypes, division_dtype_of_every_promoted_dtype)
{
    // Bool and integers up to 16 bits divide as float16, 32-bit integers as float32, wider ones as
    // float64, and floating dtypes keep their own. These fourteen dtypes and the four refused ones
    // below cover all eighteen codes.
    const std::pair<dtype, dtype> cases[] = {
        {b, f16},   {u8, f16},  {u16, f16}, {i8, f16},   {i16, f16}, {u32, f32},   {i32, f32},
        {f32, f32}, {u64, f64}, {i64, f64}, {i128, f64}, {f64, f64}, {bf16, bf16}, {f16, f16},
    };
    for (const auto& [promoted, want] : cases) {
        SCOPED_TRACE(std::string(nd::dtype_name(promoted)));
        EXPECT_EQ(nd::division_result_dtype(promoted), want);
    }
    for (const dtype d : {str, obj, byt, unk}) {
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        try {
            static_cast<void>(nd::division_result_dtype(d));
            ADD_FAILURE() << "no error";
        } catch (const nd::non_numeric_dtype& e) {
            EXPECT_EQ(std::string(e.what()), "Dtype " + std::string(nd::dtype_name(d)) + " is not numeric.");
        }
    }
}

using binary_operator = nd::array (*)(nd::array, nd::array);

// One operator call on two scalars. Operands and expected value are doubles, so each operand must
// fit its dtype as scalar_of requires. A NaN in expected accepts any NaN result.
struct element_case {
    const char* name;
    binary_operator op;
    dtype left, right;
    double a, x;
    dtype result;
    double expected;
};

TEST(arithmetic_elements, values_reach_their_bounds_narrow_and_follow_the_dividend)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Several cases sit right at a limit. 181 * 181 = 32761 still fits int16, and 255 * 257 =
    // 65535 is the uint16 maximum. The largest finite float16 is 65504 and its neighbours there
    // are 32 apart, so adding 8 rounds back while adding 32 gives infinity; 65535 likewise becomes
    // infinity when converted for division. In bfloat16, 257 needs nine significant bits but only
    // eight exist, so the tie between 256 and 258 goes to the even 256.
    const element_case cases[] = {
        {"bool or", nd::add, b, b, 1, 0, b, 1},
        {"bool xor", nd::subtract, b, b, 1, 1, b, 0},
        {"bool and", nd::multiply, b, b, 1, 0, b, 0},
        {"bool mod", nd::mod, b, b, 1, 1, b, 0},
        {"int8 sum at the top", nd::add, i8, i8, 100, 27, i8, 127},
        {"uint8 difference at zero", nd::subtract, u8, u8, 1, 1, u8, 0},
        {"int32 sum at the bottom", nd::add, i32, i32, -2147483647.0, -1, i32, -2147483648.0},
        {"int16 product at the top", nd::multiply, i16, i16, 181, 181, i16, 32761},
        {"uint16 product at the top", nd::multiply, u16, u16, 255, 257, u16, 65535},
        {"uint8 with int8 promotes", nd::add, u8, i8, 200, -100, i16, 100},
        {"int32 mod keeps dividend sign", nd::mod, i32, i32, 7, -3, i32, 1},
        {"int32 negative dividend", nd::mod, i32, i32, -7, 3, i32, -1},
        {"int32 smallest mod -1", nd::mod, i32, i32, -2147483648.0, -1, i32, 0},
        {"int64 mod -1", nd::mod, i64, i64, -9, -1, i64, 0},
        {"uint16 mod", nd::mod, u16, u16, 65535, 10, u16, 5},
        {"float32 fmod", nd::mod, f32, f32, 5.5, 2, f32, 1.5},
        {"float32 fmod negative", nd::mod, f32, f32, -5.5, 2, f32, -1.5},
        {"float32 mod infinity", nd::mod, f32, f32, 5, inf, f32, 5},
        {"float32 infinity mod", nd::mod, f32, f32, inf, 2, f32, nan},
        {"float64 fmod", nd::mod, f64, f64, 7.25, 2, f64, 1.25},
        {"float32 one by zero", nd::divide, f32, f32, 1, 0, f32, inf},
        {"float32 zero by zero", nd::divide, f32, f32, 0, 0, f32, nan},
        {"int32 division is float32", nd::divide, i32, i32, 7, 2, f32, 3.5},
        {"int64 division is float64", nd::divide, i64, i64, 1, 3, f64, 1.0 / 3.0},
        {"uint8 division is float16", nd::divide, u8, u8, 1, 4, f16, 0.25},
        {"uint16 65535 reads as float16 infinity", nd::divide, u16, u16, 65535, 1, f16, inf},
        {"float16 overflow", nd::add, f16, f16, 65504, 32, f16, inf},
        {"float16 rounds back", nd::add, f16, f16, 65504, 8, f16, 65504},
        {"float16 fmod", nd::mod, f16, f16, 5.5, 2, f16, 1.5},
        {"bfloat16 sum rounds to 8 bits", nd::add, bf16, bf16, 256, 1, bf16, 256},
        {"bfloat16 product", nd::multiply, bf16, bf16, 1.5, -2, bf16, -3},
        {"float16 with bfloat16", nd::subtract, f16, bf16, 3, 1, f16, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array result = c.op(scalar_of(c.left, c.a), scalar_of(c.right, c.x));
        ASSERT_EQ(result.dtype(), c.result);
        EXPECT_EQ(result.mode(), nd::array::storage_mode::inline_value);
        const double got = result.value<double>(0);
        // NaN compares unequal to itself, so it needs its own check. The other results are
        // compared exactly, without a tolerance, which works because the expected values are
        // representable in the result dtype.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Holds finished arrays instead of doubles, so that operands can be vectors or 64-bit and 128-bit
// values that a double could not carry exactly.
struct overflow_case {
    const char* name;
    binary_operator op;
    nd::array left, right;
    const char* message;
};

// Builds a one-dimensional array whose shape is taken from the element count. Its storage is a
// vector, not an inline value, so operators on it reach the typed loops through eval.
nd::array int64_values(std::vector<std::int64_t> v)
{
    const auto n = static_cast<std::int64_t>(v.size());
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(v.begin(), v.end()),
                                                                icm::shape{n});
}

// The unsigned counterpart is needed because the dtype decides what overflows: 1 - 2 is refused
// for uint64 but fits int64.
nd::array uint64_values(std::vector<std::uint64_t> v)
{
    const auto n = static_cast<std::int64_t>(v.size());
    return nd::impl::make_vector_array_with_shape<std::uint64_t>(icm::vector<std::uint64_t>(v.begin(), v.end()),
                                                                 icm::shape{n});
}

// Scalars are combined at once; arrays when evaluated, by the typed loops,
// which name the first element of their block that overflows.
TEST(arithmetic_elements, integer_results_past_their_dtype_are_refused_naming_the_operation)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> ramp(3000);
    // The ramp climbs by one and ends exactly at top: element 2999 is top - 2999 + 2999. Adding 1
    // to each element therefore overflows in the last one alone, and the loop has to get that far
    // to report it.
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = top - 2999 + static_cast<std::int64_t>(i);
    }
    // The array cases put elements that fit before the failing one, so the message must show the
    // right pair. In the array minus 4, 0 and -5 pass, and bottom + 3 is the first to fall below
    // the limit, by one. 4000000000 squared is 1.6e19, above the int64 maximum of about 9.2e18.
    // The uint16 product 65535 * 65535 would not fit a 32-bit int either, so the check cannot rely
    // on ordinary integer promotion. For int128, 2^100 * 2^30 = 2^130 exceeds the 2^127 limit.
    const overflow_case cases[] = {
        {"int8 sum", nd::add, scalar_of(i8, 100), scalar_of(i8, 100),
         "Integer overflow in addition of int8: 100 + 100"},
        {"uint8 difference", nd::subtract, scalar_of(u8, 0), scalar_of(u8, 1),
         "Integer overflow in subtraction of uint8: 0 - 1"},
        {"uint32 difference", nd::subtract, scalar_of(u32, 0), scalar_of(u32, 1),
         "Integer overflow in subtraction of uint32: 0 - 1"},
        {"int32 sum", nd::add, scalar_of(i32, 2147483647), scalar_of(i32, 1),
         "Integer overflow in addition of int32: 2147483647 + 1"},
        {"int16 product", nd::multiply, scalar_of(i16, 300), scalar_of(i16, 300),
         "Integer overflow in multiplication of int16: 300 * 300"},
        {"uint16 product", nd::multiply, scalar_of(u16, 65535), scalar_of(u16, 65535),
         "Integer overflow in multiplication of uint16: 65535 * 65535"},
        {"int64 sum", nd::add, nd::array(top), nd::array(std::int64_t{1}),
         "Integer overflow in addition of int64: 9223372036854775807 + 1"},
        {"int64 smallest minus one", nd::subtract, nd::array(bottom), nd::array(std::int64_t{1}),
         "Integer overflow in subtraction of int64: -9223372036854775808 - 1"},
        {"int64 smallest times -1", nd::multiply, nd::array(bottom), nd::array(std::int64_t{-1}),
         "Integer overflow in multiplication of int64: -9223372036854775808 * -1"},
        {"int128 product", nd::multiply, nd::array(__int128{1} << 100), nd::array(__int128{1} << 30),
         "Integer overflow in multiplication of int128: 1267650600228229401496703205376 * 1073741824"},
        {"int64 arrays, past the first block", nd::add, int64_values(ramp),
         int64_values(std::vector<std::int64_t>(3000, 1)),
         "Integer overflow in addition of int64: 9223372036854775807 + 1"},
        {"int64 array and scalar", nd::subtract, int64_values({0, -5, bottom + 3, 7}), nd::array(std::int64_t{4}),
         "Integer overflow in subtraction of int64: -9223372036854775805 - 4"},
        {"scalar and int64 array", nd::subtract, nd::array(std::int64_t{-2}), int64_values({1, top, 3}),
         "Integer overflow in subtraction of int64: -2 - 9223372036854775807"},
        {"int64 array product", nd::multiply, int64_values({3, 4000000000, -5}), int64_values({3, 4000000000, 5}),
         "Integer overflow in multiplication of int64: 4000000000 * 4000000000"},
        {"uint64 array difference", nd::subtract, uint64_values({5, 1, 9}), uint64_values({5, 2, 1}),
         "Integer overflow in subtraction of uint64: 1 - 2"},
        {"uint64 array sum", nd::add, uint64_values({18446744073709551615ULL, 0}), nd::array(std::uint64_t{1}),
         "Integer overflow in addition of uint64: 18446744073709551615 + 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Scalar cases throw inside the operator call and array cases inside eval, so both
            // calls must stay within the try block.
            static_cast<void>(nd::eval(c.op(c.left, c.right)));
            ADD_FAILURE() << "no error";
        } catch (const nd::integer_overflow& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The same loops give every element of results that fit.
    std::vector<std::int64_t> minus(3000);
    for (std::size_t i = 0; i < minus.size(); ++i) {
        minus[i] = -static_cast<std::int64_t>(i);
    }
    // The ramp rises by i while minus falls by i, so each sum is the constant top - 2999, and an
    // element taken from the wrong position would show.
    const nd::array sums = nd::eval(nd::add(int64_values(ramp), int64_values(minus)));
    // Subtracting bottom + 3000 adds 2^63 - 3000, which equals top - 2999. Element i is therefore
    // top - 2999 - i, which stays in range although the subtrahend lies close to the lower limit.
    const nd::array differences = nd::eval(nd::subtract(int64_values(minus), nd::array(bottom + 3000)));
    for (std::uint64_t i = 0; i < 3000; ++i) {
        EXPECT_EQ(sums.value<std::int64_t>(i), top - 2999) << i;
        EXPECT_EQ(differences.value<std::int64_t>(i), top - 2999 - static_cast<std::int64_t>(i)) << i;
    }
}

TEST(arithmetic_elements, zero_divisors_throw_from_mod_only)
{
    // The list mixes bool, signed, unsigned and floating dtypes because mod refuses zero for all
    // of them, the floating ones included, where fmod would give NaN. Division yields a floating
    // result even for integers, so it can return infinity instead of throwing.
    for (const dtype d : {b, u8, i16, u64, i32, f32, f64, f16, bf16}) {
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        EXPECT_THROW(nd::mod(scalar_of(d, 1), scalar_of(d, 0)), nd::division_by_zero);
        EXPECT_NO_THROW(nd::divide(scalar_of(d, 1), scalar_of(d, 0)));
    }
    // Negative zero counts as a zero divisor, since it compares equal to zero. A NaN divisor does
    // not, so the next check expects NaN as the result and no exception.
    EXPECT_THROW(nd::mod(scalar_of(f32, 5), nd::array(-0.0f)), nd::division_by_zero);
    EXPECT_TRUE(
        std::isnan(nd::mod(scalar_of(f32, 5), nd::array(std::numeric_limits<float>::quiet_NaN())).value<float>(0)));
    // The operands promote to int128, so the zero test has to hold for the 128-bit element
    // function too.
    EXPECT_THROW(nd::mod(scalar_of(i64, 1), nd::array(__int128{0})), nd::division_by_zero);
}

TEST(arithmetic_elements, sixteen_bit_nans_take_one_pattern_per_sign)
{
    // Results are compared as raw bits, because NaN values never compare equal. The sign is kept,
    // while the rest of the pattern is replaced by a fixed one: float16 0xFC01, negative with a
    // payload of 1, becomes 0xFE00.
    struct nan_case {
        const char* name;
        nd::array operand;
        std::uint16_t expected;
    };
    const nan_case cases[] = {
        {"float16 quiet", nd::array(base::half::from_bits(0x7E01)), 0x7E00},
        {"float16 negative", nd::array(base::half::from_bits(0xFC01)), 0xFE00},
        {"bfloat16 quiet", nd::array(base::bfloat16::from_bits(0x7F81)), 0x7FC0},
        {"bfloat16 negative", nd::array(base::bfloat16::from_bits(0xFFC1)), 0xFFC0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other operand has the same 16-bit dtype, since bfloat16 mixed with float16 would
        // promote to float16 and give the wrong pattern.
        const nd::array one = c.operand.dtype() == f16 ? nd::array(base::half(1.0f)) : nd::array(base::bfloat16(1.0f));
        // The NaN is the left operand here and the right one in the next line, so its position
        // must not change the resulting pattern.
        EXPECT_EQ(nd::add(c.operand, one).raw_u16(0), c.expected);
        EXPECT_EQ(nd::multiply(one, c.operand).raw_u16(0), c.expected);
    }
}

// The operands are 64-bit so that only the kernel's own 128-bit arithmetic
// is under test; the result keeps all 16 bytes inline.
TEST(arithmetic_elements, int128_carries_and_borrows_across_halves)
{
    // The expected 128-bit result is split into two unsigned 64-bit halves, with negative results
    // in two's complement.
    struct wide_case {
        const char* name;
        __int128 (*op)(__int128, __int128);
        nd::array a, x;
        std::uint64_t low, high;
    };
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    // With all = 2^64 - 1, all + 1 is 2^64, so the low half is 0 and the high half 1. 0 - 1 is -1,
    // which sets every bit in both halves. all * 2 is 2^65 - 2, leaving all - 1 low and 1 high. -7
    // mod 3 follows the dividend and is also -1.
    const wide_case cases[] = {
        {"carry", &nd::impl::add_op<__int128>, nd::array(all), nd::array(std::uint64_t{1}), 0, 1},
        {"borrow", &nd::impl::subtract_op<__int128>, nd::array(std::int64_t{0}), nd::array(std::int64_t{1}), all, all},
        {"product", &nd::impl::multiply_op<__int128>, nd::array(all), nd::array(std::uint64_t{2}), all - 1, 1},
        {"remainder", &nd::impl::mod_op<__int128>, nd::array(std::int64_t{-7}), nd::array(std::int64_t{3}), all, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kernel is called with its element type given explicitly, because the public
        // operators would keep two int64 operands in int64 and never reach 128-bit arithmetic.
        const nd::array r = nd::make_binary_kernel<__int128>(c.a, c.x, c.op);
        ASSERT_EQ(r.mode(), nd::array::storage_mode::inline_value);
        EXPECT_EQ(r.dtype(), i128);
        EXPECT_EQ(r.data().size(), 16u);
        // Index 0 is the low half, so this check relies on the 16 bytes being stored least
        // significant half first.
        EXPECT_EQ(r.raw_u64(0), c.low);
        EXPECT_EQ(r.raw_u64(1), c.high);
    }
    // This is -2^127, the smallest int128. Dividing it by -1 would give 2^127, which does not fit,
    // so a plain remainder would overflow; mod_op has to return 0 for this pair while still
    // refusing a zero divisor.
    const auto minimum = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    EXPECT_EQ(nd::impl::mod_op<__int128>(minimum, -1), 0);
    EXPECT_THROW(nd::impl::mod_op<__int128>(minimum, 0), nd::division_by_zero);
}

} // namespace
