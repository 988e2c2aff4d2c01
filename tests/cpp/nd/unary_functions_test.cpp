#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/eval.hpp"
#include "nd/unary_functions.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

struct function_case {
    const char* name;
    nd::array operand;
    dtype result;
    std::vector<double> expected;
};

void check(const function_case& c, const nd::array& lazy)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lazy.dtype(), c.result);
    EXPECT_EQ(lazy.shape(), c.operand.shape());
    const nd::array e = nd::eval(lazy);
    const auto evaluated = values_of<double>(e);
    const auto read = values_of<double>(lazy);
    ASSERT_EQ(evaluated.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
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
    const std::vector<function_case> cases = {
        {"int8_minimum_wraps_to_itself", make<std::int8_t>({-128, -3, 0, 5}, {2, 2}), dtype::int8, {-128, 3, 0, 5}},
        {"int64", make<std::int64_t>({-9000000000, 4}, {2}), dtype::int64, {9000000000, 4}},
        {"int128", make<__int128>({-(static_cast<__int128>(1) << 70)}, {1}), dtype::int128, {std::ldexp(1.0, 70)}},
        {"float32", make<float>({-1.5f, -0.f, 2.f}, {3}), dtype::float32, {1.5, 0, 2}},
        {"float64_nan_stays_nan", make<double>({-std::nan("")}, {1}), dtype::float64, {std::nan("")}},
        {"float16", make<base::half>({base::half(-2.5f)}, {1}), dtype::float16, {2.5}},
        {"bfloat16", make<base::bfloat16>({base::bfloat16(-0.5f)}, {1}), dtype::bfloat16, {0.5}},
    };
    for (const auto& c : cases)
        check(c, nd::abs(c.operand));
    const nd::array unsigned_values = make<std::uint8_t>({200, 1}, {2});
    EXPECT_EQ(nd::abs(unsigned_values).data().data(), unsigned_values.data().data());
    EXPECT_THROW(nd::abs(nd::testing::iota_of(dtype::str, {1})), nd::non_numeric_dtype);
}

TEST(unary_functions, sqrt_takes_the_division_dtype)
{
    const std::vector<function_case> cases = {
        {"uint8_gives_float16", make<std::uint8_t>({9, 0}, {2}), dtype::float16, {3, 0}},
        {"int16_gives_float16", make<std::int16_t>({4}, {1}), dtype::float16, {2}},
        {"int32_gives_float32", make<std::int32_t>({16, 2}, {2}), dtype::float32, {4, std::sqrt(2.f)}},
        {"int64_gives_float64", make<std::int64_t>({1000000000000}, {1}), dtype::float64, {1000000}},
        {"int128_gives_float64", make<__int128>({static_cast<__int128>(1) << 80}, {1}), dtype::float64,
         {std::ldexp(1.0, 40)}},
        {"float64_negative_is_nan", make<double>({-1.0, 2.25}, {2}), dtype::float64, {std::nan(""), 1.5}},
        {"bfloat16_stays", make<base::bfloat16>({base::bfloat16(4.f)}, {1}), dtype::bfloat16, {2}},
    };
    for (const auto& c : cases)
        check(c, nd::sqrt(c.operand));
    try {
        nd::sqrt(nd::testing::iota_of(dtype::str, {1}));
        ADD_FAILURE() << "no refusal";
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
    EXPECT_THROW(nd::sqrt(nd::array()), nd::non_numeric_dtype);
}

} // namespace
