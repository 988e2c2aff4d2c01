/*
 * Checks conversion of arrays from one dtype to another. A cast gives a lazy array that already
 * reports the target dtype and the source shape, and its values are then read both directly and
 * after evaluation, so the two paths must agree. Further tests cover rows, scalars, ragged arrays,
 * the cast to the same dtype, and the pairs that are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using nd::dtype;
using nd::testing::dynamic_of;
using nd::testing::make;
using nd::testing::values_of;

// Expected values are doubles so that one table serves all targets. Results are compared with ==,
// so an expected NaN could never match.
struct cast_case {
    const char* name;
    nd::array source;
    dtype target;
    std::vector<double> expected;
};

TEST(cast, converts_elements_by_value)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fractions are cut toward zero, so -1.7 gives -1 and -2.5 gives -2. Integer narrowing keeps
    // the low bits: 300 - 256 = 44, and -1 becomes 255. For booleans -0.0 compares equal to zero
    // and is false, while NaN does not and is true. The 128-bit input 2^70 is a power of two, so a
    // double holds it exactly.
    const std::vector<cast_case> cases = {
        // NaN and values outside the 32-bit range give its minimum.
        {"float_to_int_truncates",
         make<float>({-1.7f, 2.9f, nan, 1e20f, -1e20f}, {5}),
         dtype::int32,
         {-1, 2, -2147483648.0, -2147483648.0, -2147483648.0}},
        {"float_to_bool", make<double>({-0.0, 3.5, std::nan("")}, {3}), dtype::boolean, {0, 1, 1}},
        {"int_narrowing_wraps", make<std::int32_t>({300, -1}, {2}), dtype::uint8, {44, 255}},
        {"uint8_to_half", make<std::uint8_t>({200, 1}, {2}), dtype::float16, {200, 1}},
        {"half_to_int", make<base::half>({base::half(1.5f), base::half(-2.5f)}, {2}), dtype::int64, {1, -2}},
        {"bfloat_to_float", make<base::bfloat16>({base::bfloat16(0.5f)}, {1}), dtype::float32, {0.5}},
        {"int128_to_double",
         make<__int128>({static_cast<__int128>(1) << 70, -3}, {2}),
         dtype::float64,
         {std::ldexp(1.0, 70), -3}},
        {"bool_to_float", make<bool>({true, false}, {2}), dtype::float32, {1, 0}},
        {"rows_keep_their_shape", make<std::int16_t>({1, 2, 3, 4}, {2, 2}), dtype::float64, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const nd::array lazy = nd::cast(c.source, c.target);
        EXPECT_EQ(lazy.dtype(), c.target) << c.name;
        EXPECT_EQ(lazy.shape(), c.source.shape()) << c.name;
        const nd::array e = nd::eval(lazy);
        EXPECT_TRUE(e.is_contiguous()) << c.name;
        EXPECT_EQ(e.dtype(), c.target) << c.name;
        EXPECT_EQ(e.shape(), c.source.shape()) << c.name;
        EXPECT_EQ(values_of<double>(e), c.expected) << c.name;
        EXPECT_EQ(values_of<double>(lazy), c.expected) << c.name << " (element reads)";
    }
}

TEST(cast, same_dtype_is_the_array_itself_and_rows_are_casts)
{
    const nd::array a = make<std::int32_t>({1, 2, 3, 4}, {2, 2});
    // With nothing to convert the source buffer itself comes back, so the addresses are equal.
    EXPECT_EQ(nd::cast(a, dtype::int32).data().data(), a.data().data());
    // Indexing the lazy cast keeps the target dtype for the row.
    const nd::array row = nd::cast(a, dtype::float32)[1];
    EXPECT_EQ(row.dtype(), dtype::float32);
    EXPECT_EQ(values_of<float>(row), (std::vector<float>{3, 4}));
    const nd::array scalar = nd::eval(nd::cast(nd::array(std::int8_t{-4}), dtype::float64));
    EXPECT_EQ(scalar.mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(scalar.value<double>(0), -4.0);
    // Rows of lengths 1 and 2 have no common shape, so the result stays dynamic and its rows are
    // read one at a time.
    const nd::array ragged =
        nd::cast(dynamic_of({make<std::int32_t>({1}, {1}), make<std::int32_t>({2, 3}, {2})}), dtype::int64);
    EXPECT_TRUE(ragged.is_dynamic());
    EXPECT_EQ(values_of<std::int64_t>(ragged[1]), (std::vector<std::int64_t>{2, 3}));
}

TEST(cast, non_numeric_dtypes_are_refused)
{
    struct row {
        nd::array source;
        dtype target;
        const char* message;
    };
    const std::vector<row> rows = {
        {nd::testing::iota_of(dtype::str, {2}), dtype::float32, "Cannot cast from type str to type float32"},
        {make<float>({1}, {1}), dtype::object, "Cannot cast from type float32 to type object"},
        {make<float>({1}, {1}), dtype::unknown, "Cannot cast from type float32 to type unknown"},
        {nd::testing::iota_of(dtype::object, {1}), dtype::int8, "Cannot cast from type object to type int8"},
    };
    for (const auto& r : rows) {
        // The call has to throw without being evaluated, since its result is dropped. FAIL also
        // returns from the test, so rows after a wrongly accepted cast are not tried. An exception
        // of another type is not caught here and fails the test.
        try {
            nd::cast(r.source, r.target);
            FAIL() << r.message;
        } catch (const nd::cannot_cast_dtype& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

} // namespace
