/*
 * Checks abs, sqrt and negate on lazy results, comparing what nd::eval computes with what single
 * element reads return, as the two must agree. Expected values are kept as doubles beside the
 * expected dtype, while 16-bit floats are also compared by bit pattern. Missing rows have to stay
 * missing, and abs of the smallest signed integer has to throw on both paths, at the time of
 * reading and not when the lazy array is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/negate.hpp"
#include "nd/kernels/unary_functions.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

// The operand is kept in the case because check compares its shape with that of the result. A
// double holds the expected values exactly, including powers of two such as 2^70 that no 64-bit
// integer could.
struct function_case {
    const char* name;
    nd::array operand;
    dtype result;
    std::vector<double> expected;
};

// Takes the result unevaluated, so the same lazy array can be both evaluated and read element by
// element. Reading only the evaluated one would leave the second path untested.
void check(const function_case& c, const nd::array& lazy)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lazy.dtype(), c.result);
    EXPECT_EQ(lazy.shape(), c.operand.shape());
    const nd::array e = nd::eval(lazy);
    const auto evaluated = values_of<double>(e);
    const auto read = values_of<double>(lazy);
    // Asserted, not merely expected, because the loop below indexes by the expected size.
    ASSERT_EQ(evaluated.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
        // NaN compares unequal even to itself, so it needs a test of its own on both results.
        if (std::isnan(c.expected[k])) {
            EXPECT_TRUE(std::isnan(evaluated[k]) && std::isnan(read[k])) << k;
        } else {
            EXPECT_DOUBLE_EQ(evaluated[k], c.expected[k]) << k;
            EXPECT_DOUBLE_EQ(read[k], c.expected[k]) << k;
        }
    }
}

TEST(unary_functions, abs_keeps_the_dtype)
{
    // The int8 row stops at -127, as -128 has no positive counterpart in int8 and is refused; the
    // overflow test at the end covers that. The int128 value is -2^70, which needs more than the
    // low 64 bits.
    const std::vector<function_case> cases = {
        {"int8_above_its_minimum", make<std::int8_t>({-127, -3, 0, 5}, {2, 2}), dtype::int8, {127, 3, 0, 5}},
        {"int64", make<std::int64_t>({-9000000000, 4}, {2}), dtype::int64, {9000000000, 4}},
        {"int128", make<__int128>({-(static_cast<__int128>(1) << 70)}, {1}), dtype::int128, {std::ldexp(1.0, 70)}},
        {"float32", make<float>({-1.5f, -0.f, 2.f}, {3}), dtype::float32, {1.5, 0, 2}},
        {"float64_nan_stays_nan", make<double>({-std::nan("")}, {1}), dtype::float64, {std::nan("")}},
        {"float16", make<base::half>({base::half(-2.5f)}, {1}), dtype::float16, {2.5}},
        {"bfloat16", make<base::bfloat16>({base::bfloat16(-0.5f)}, {1}), dtype::bfloat16, {0.5}},
    };
    for (const auto& c : cases) {
        check(c, nd::abs(c.operand));
    }
    const nd::array unsigned_values = make<std::uint8_t>({200, 1}, {2});
    // Unsigned values are their own absolute values, so abs returns the operand's bytes and no new
    // buffer is made.
    EXPECT_EQ(nd::abs(unsigned_values).data().data(), unsigned_values.data().data());
    EXPECT_THROW(nd::abs(nd::testing::iota_of(dtype::str, {1})), nd::non_numeric_dtype);
}

// The 16-bit floats' patterns, which the value tables above cannot show.
TEST(unary_functions, sixteen_bit_floats_give_canonical_nans)
{
    // Holds one function, one operand pattern and the exact result bits. Bits are needed because a
    // double comparison cannot tell one NaN from another, nor 0.0 from -0.0.
    struct pattern_case {
        const char* name;
        nd::array (*op)(nd::array);
        dtype d;
        std::uint16_t operand;
        std::uint16_t expected;
    };
    // A NaN operand comes back with its payload replaced by the single top fraction bit: abs turns
    // 0xFD01 into 0x7E00, clearing the sign too. sqrt leaves the sign alone, so 0xFF81 becomes
    // 0xFFC0. The NaN that sqrt makes from -1 is negative, 0xFE00.
    const pattern_case cases[] = {
        {"abs_float16_nan", nd::abs, dtype::float16, 0xFD01, 0x7E00},
        {"abs_float16_minus_infinity", nd::abs, dtype::float16, 0xFC00, 0x7C00},
        {"abs_float16_minus_two", nd::abs, dtype::float16, 0xC000, 0x4000},
        {"abs_float16_minus_zero", nd::abs, dtype::float16, 0x8000, 0x0000},
        {"abs_bfloat16_nan", nd::abs, dtype::bfloat16, 0xFF81, 0x7FC0},
        {"abs_bfloat16_minus_infinity", nd::abs, dtype::bfloat16, 0xFF80, 0x7F80},
        {"abs_bfloat16_minus_one", nd::abs, dtype::bfloat16, 0xBF80, 0x3F80},
        {"sqrt_float16_of_minus_one_is_nan", nd::sqrt, dtype::float16, 0xBC00, 0xFE00},
        {"sqrt_float16_of_four", nd::sqrt, dtype::float16, 0x4400, 0x4000},
        {"sqrt_bfloat16_nan_keeps_its_sign", nd::sqrt, dtype::bfloat16, 0xFF81, 0xFFC0},
        {"sqrt_bfloat16_of_four", nd::sqrt, dtype::bfloat16, 0x4080, 0x4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // from_bits stores the pattern untouched. Going through a float value instead could change
        // a NaN before the function under test sees it.
        const nd::array operand = c.d == dtype::float16
                                      ? make<base::half>({base::half::from_bits(c.operand)}, {1})
                                      : make<base::bfloat16>({base::bfloat16::from_bits(c.operand)}, {1});
        const nd::array lazy = c.op(operand);
        EXPECT_EQ(lazy.dtype(), c.d);
        // The first read goes through the lazy array and the next one through the evaluated bytes;
        // both must give the same 16 bits.
        EXPECT_EQ(lazy.raw_u16(0), c.expected);
        EXPECT_EQ(nd::eval(lazy).raw_u16(0), c.expected);
    }
}

TEST(unary_functions, sqrt_takes_the_division_dtype)
{
    // Integers of 8 and 16 bits give float16, 32 bits float32, and 64 and 128 bits float64;
    // floating operands keep their dtype. The root of 2 is taken with a float argument because the
    // result is float32: the double root has more digits and would fail the comparison.
    const std::vector<function_case> cases = {
        {"uint8_gives_float16", make<std::uint8_t>({9, 0}, {2}), dtype::float16, {3, 0}},
        {"int16_gives_float16", make<std::int16_t>({4}, {1}), dtype::float16, {2}},
        {"int32_gives_float32", make<std::int32_t>({16, 2}, {2}), dtype::float32, {4, std::sqrt(2.f)}},
        {"int64_gives_float64", make<std::int64_t>({1000000000000}, {1}), dtype::float64, {1000000}},
        {"int128_gives_float64",
         make<__int128>({static_cast<__int128>(1) << 80}, {1}),
         dtype::float64,
         {std::ldexp(1.0, 40)}},
        {"float64_negative_is_nan", make<double>({-1.0, 2.25}, {2}), dtype::float64, {std::nan(""), 1.5}},
        {"bfloat16_stays", make<base::bfloat16>({base::bfloat16(4.f)}, {1}), dtype::bfloat16, {2}},
    };
    for (const auto& c : cases) {
        check(c, nd::sqrt(c.operand));
    }
    try {
        nd::sqrt(nd::testing::iota_of(dtype::str, {1}));
        ADD_FAILURE() << "no refusal";
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
    // A default-constructed array is refused with the same exception type as text.
    EXPECT_THROW(nd::sqrt(nd::array()), nd::non_numeric_dtype);
}

// A nullable column's rows reach the unary functions as a ragged array whose
// missing rows are missing values: each function keeps them missing (with
// its own result dtype) and computes the present rows.
TEST(unary_functions, missing_rows_stay_missing)
{
    // The rows are scalars: missing, -4, missing. The present one sits in the middle, so a result
    // that shifted or dropped rows would show up.
    icm::vector<nd::array> rows;
    rows.push_back(nd::impl::make_none_array(0, dtype::int32));
    rows.push_back(nd::array(std::int32_t{-4}));
    rows.push_back(nd::impl::make_none_array(0, dtype::int32));
    const nd::array column = nd::impl::make_dynamic_array(std::move(rows));
    struct case_type {
        const char* name;
        nd::array result;
        dtype element;
        double present;
    };
    // abs comes before sqrt because the root of -4 would be NaN: -4 becomes 4 and then 2. The
    // dtype changes to float32 in that case, and the missing rows must report it too.
    const std::vector<case_type> cases = {
        {"negate", nd::negate(column), dtype::int32, 4},
        {"abs", nd::abs(column), dtype::int32, 4},
        {"sqrt", nd::sqrt(nd::abs(column)), dtype::float32, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asserted before indexing rows 0 to 2. Missing rows still count towards the length.
        ASSERT_EQ(c.result.shape()[0], 3u);
        for (const std::size_t missing : {0u, 2u}) {
            const nd::array row = c.result[missing];
            EXPECT_TRUE(row.is_null_value()) << missing;
            EXPECT_EQ(row.dtype(), c.element);
        }
        const nd::array present = c.result[1];
        EXPECT_FALSE(present.is_null_value());
        EXPECT_EQ(present.dtype(), c.element);
        // at(0) throws if the row came back without elements, where plain indexing would read out
        // of bounds.
        EXPECT_DOUBLE_EQ(values_of<double>(present).at(0), c.present);
    }
    // A missing scalar on its own stays missing too.
    EXPECT_TRUE(nd::negate(nd::impl::make_none_array(0, dtype::int8)).is_null_value());
    EXPECT_TRUE(nd::abs(nd::impl::make_none_array(0, dtype::float64)).is_null_value());
}

} // namespace

namespace {

// Returns the messages of both attempts, each closed by a semicolon, so one string comparison
// covers them. A path that does not throw leaves "no error;" in its place.
std::string abs_error(const nd::array& operand, std::uint64_t at)
{
    std::string texts;
    // Built outside the try block: an overflow raised here would escape and fail the test, so this
    // also fixes that abs itself does not compute anything yet.
    const nd::array lazy = nd::abs(operand);
    // The evaluation and the element read both refuse it.
    for (int read = 0; read < 2; ++read) {
        try {
            // Evaluation covers the whole operand, so it meets the smallest value wherever it
            // lies. The element read must be pointed at it through at.
            if (read == 0) {
                (void)nd::eval(lazy);
            } else {
                (void)lazy.value<double>(at);
            }
            texts += "no error;";
        } catch (const nd::integer_overflow& e) {
            texts += std::string(e.what()) + ";";
        }
    }
    return texts;
}

TEST(unary_functions, abs_refuses_the_smallest_signed_integer)
{
    // The shift is done unsigned because 2^127 does not fit the signed type; the cast then yields
    // the pattern with only the sign bit set, which is -2^127.
    const __int128 int128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    const struct {
        const char* name;
        nd::array operand;
        // Position of the smallest value in the operand. In the int16 and int64 cases it is 1,
        // behind a harmless element, so the error must name the value at fault and not the first
        // one.
        std::uint64_t at;
        std::string error;
    } cases[] = {
        {"int8", make<std::int8_t>({-128, -3}, {2}), 0, "Integer overflow in ABS of int8: ABS(-128)"},
        {"int16", make<std::int16_t>({1, -32768}, {2}), 1, "Integer overflow in ABS of int16: ABS(-32768)"},
        {"int32", make<std::int32_t>({std::numeric_limits<std::int32_t>::min()}, {1}), 0,
         "Integer overflow in ABS of int32: ABS(-2147483648)"},
        {"int64", make<std::int64_t>({4, std::numeric_limits<std::int64_t>::min()}, {2}), 1,
         "Integer overflow in ABS of int64: ABS(-9223372036854775808)"},
        {"int128", make<__int128>({int128_min}, {1}), 0,
         "Integer overflow in ABS of int128: ABS(-170141183460469231731687303715884105728)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text is expected twice, once from evaluation and once from the element read, so
        // the two may not word the error differently.
        EXPECT_EQ(abs_error(c.operand, c.at), c.error + ";" + c.error + ";");
    }
}

} // namespace
