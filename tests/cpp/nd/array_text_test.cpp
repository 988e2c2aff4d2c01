/*
 * Pins the text that array_literal_text produces. A table pairs arrays with their expected form:
 * bare numbers for scalars, one nested ARRAY[...] per dimension, and six decimals for floating
 * point. A second test checks which arrays are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/array_text.hpp"

namespace {

using nd::testing::make;

TEST(array_literal_text, writes_every_numeric_form)
{
    struct text_case {
        const char* what;
        // Holds the ready-made array, so scalars, shaped data and uneven rows can share one table.
        nd::array a;
        std::string text;
    };
    // The entries sit at the edges of the types. The int128 one is -(2^100), which no 64-bit path
    // could print, and the int64 minimum is written as a subtraction because 9223372036854775808
    // does not fit a signed 64-bit literal. An empty dimension still prints its brackets, so shape
    // {2, 0} gives two empty rows.
    const std::vector<text_case> cases = {
        {"float64 scalar", nd::array(2.5), "2.500000"},
        {"bool scalar", nd::array(true), "1"},
        {"false", nd::array(false), "0"},
        {"int8 vector", make<std::int8_t>({-1, 2}, icm::shape{2}), "ARRAY[-1, 2]"},
        {"int32 matrix", make<std::int32_t>({1, 2, 3, 4}, icm::shape{2, 2}), "ARRAY[ARRAY[1, 2], ARRAY[3, 4]]"},
        {"float32 vector", make<float>({0.5f, 1.0f}, icm::shape{2}), "ARRAY[0.500000, 1.000000]"},
        {"uint64 past int64", nd::array(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"uint32", nd::array(std::uint32_t{4000000000u}), "4000000000"},
        {"int64 minimum", nd::array(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {"int16", nd::array(std::int16_t{-300}), "-300"},
        {"uint8", nd::array(std::uint8_t{255}), "255"},
        {"int128", nd::array(static_cast<__int128>(-1) << 100), "-1267650600228229401496703205376"},
        {"int128 zero", nd::array(static_cast<__int128>(0)), "0"},
        {"float16", nd::array(base::half(1.5f)), "1.500000"},
        {"bfloat16", nd::array(base::bfloat16(-2.0f)), "-2.000000"},
        {"float64 rounding", nd::array(1.0 / 3.0), "0.333333"},
        {"empty vector", make<std::int32_t>({}, icm::shape{0}), "ARRAY[]"},
        {"two empty rows", make<std::int32_t>({}, icm::shape{2, 0}), "ARRAY[ARRAY[], ARRAY[]]"},
        {"rank three", make<std::uint8_t>({1, 2, 3, 4}, icm::shape{2, 1, 2}),
         "ARRAY[ARRAY[ARRAY[1, 2]], ARRAY[ARRAY[3, 4]]]"},
        {"dynamic rows",
         nd::testing::dynamic_of({make<std::int32_t>({1}, icm::shape{1}), make<std::int32_t>({2, 3}, icm::shape{2})}),
         "ARRAY[ARRAY[1], ARRAY[2, 3]]"},
    };
    for (const auto& c : cases) {
        // Adds the case's label to a failure message, as the loop body is the same for all cases.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nd::array_literal_text(c.a), c.text);
    }
}

TEST(array_literal_text, refuses_arrays_without_numbers)
{
    try {
        nd::array_literal_text(nd::make_string_array("abc"));
        ADD_FAILURE() << "a str array was written";
    } catch (const nd::non_numeric_dtype& e) {
        EXPECT_STREQ(e.what(), "Dtype str is not numeric.");
    }
    // The array has no elements, so the refusal must come from the dtype and not from reading a
    // value.
    EXPECT_THROW(nd::array_literal_text(nd::testing::iota_of(nd::dtype::object, icm::shape{0})), nd::non_numeric_dtype);
    // A null array has the dtype unknown, which is reported by another exception type than a known
    // non-numeric one.
    EXPECT_THROW(nd::array_literal_text(nd::array()), nd::unknown_dtype);
}

} // namespace
