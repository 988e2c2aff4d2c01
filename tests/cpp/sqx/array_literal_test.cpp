#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/array_literal.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/flow/parse_query.hpp"

namespace {

using namespace query_core;

expr str(std::string s)
{
    return expr(std::move(s));
}
const list_expr& as_list(const expr& e)
{
    return e.get<list_expr>();
}

std::string text_at(const nd::array& a, std::uint64_t i)
{
    const nd::array row = a[i];
    const auto bytes = row.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(array_literal_to_array, strings_numbers_and_nesting)
{
    const expr empty = make_list({});
    const auto none = sqx::impl::array_literal_to_array(as_list(empty));
    EXPECT_EQ(none.dtype(), nd::dtype::float32);
    EXPECT_EQ(none.size(), 0U);

    const expr words = make_list({str("x"), str("yy")});
    const auto strings = sqx::impl::array_literal_to_array(as_list(words));
    EXPECT_EQ(strings.dtype(), nd::dtype::str);
    ASSERT_EQ(strings.size(), 2U);
    EXPECT_EQ(text_at(strings, 0), "x");
    EXPECT_EQ(text_at(strings, 1), "yy");

    const expr numbers = make_list({expr(std::int64_t{1}), expr(2.5), make_unary(unary_op::negate, expr(3.0))});
    const auto floats = sqx::impl::array_literal_to_array(as_list(numbers));
    EXPECT_EQ(floats.dtype(), nd::dtype::float32);
    ASSERT_EQ(floats.size(), 3U);
    EXPECT_EQ(floats.value<float>(0), 1.0F);
    EXPECT_EQ(floats.value<float>(1), 2.5F);
    EXPECT_EQ(floats.value<float>(2), -3.0F);

    const expr matrix = make_list({make_list({expr(std::int64_t{1}), expr(std::int64_t{2})}),
                                   make_list({expr(std::int64_t{3}), expr(std::int64_t{4})})});
    const auto nested = sqx::impl::array_literal_to_array(as_list(matrix));
    EXPECT_EQ(nested.shape(), (icm::shape{2, 2}));
    EXPECT_EQ(nested.value<float>(3), 4.0F);

    const expr ragged =
        make_list({make_list({expr(std::int64_t{1})}), make_list({expr(std::int64_t{2}), expr(std::int64_t{3})})});
    const auto uneven = sqx::impl::array_literal_to_array(as_list(ragged));
    ASSERT_EQ(uneven.size(), 2U);
    EXPECT_EQ(uneven[1].size(), 2U);
    EXPECT_EQ(uneven[1].value<float>(1), 3.0F);
}

TEST(array_literal_to_array, offending_elements_are_named)
{
    struct case_type {
        const char* query;
        expr list;
        std::string message;
    };
    const std::vector<case_type> cases = {
        {"ARRAY['x', y]", make_list({str("x"), column_expr{"y", ""}}),
         "ARRAY element can't contain tensor name. If you meant to use string literals, use single quotes. Passed "
         "tensor name: \"y\""},
        {"ARRAY['x', 1]", make_list({str("x"), expr(std::int64_t{1})}),
         "ARRAY element should contain same type. Expected string but got: \"1\""},
        {"ARRAY['x', upper('y')]", make_list({str("x"), make_function("UPPER", expr_vector{str("y")})}),
         "ARRAY element should contain same type. Expected string but got: \"UPPER\""},
        {"ARRAY[1, 'x']", make_list({expr(std::int64_t{1}), str("x")}),
         "ARRAY element should contain same type. Expected numeric type but got string: \"x\""},
        {"ARRAY[1, y]", make_list({expr(std::int64_t{1}), column_expr{"y", ""}}),
         "ARRAY element can't contain tensor name. If you meant to use string literals, use single quotes. Passed "
         "tensor name: \"y\""},
        {"ARRAY[1, a + 1]",
         make_list({expr(std::int64_t{1}), make_binary(binary_op::add, column_expr{"a", ""}, expr(std::int64_t{1}))}),
         "ARRAY element can't be converted to literal: \"a + 1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        try {
            (void)sqx::impl::array_literal_to_array(as_list(c.list));
            ADD_FAILURE() << "expected a refusal";
        } catch (const query_core::expr_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The converted expression of the one select item of `SELECT <item>`.
expr select_item(const std::string& item)
{
    const auto statement = sqx::impl::parse_query("SELECT " + item, false);
    return sqx::impl::parsing_helpers::convert_expr(statement->select_list->front());
}

TEST(numeric_array_literal_to_array, written_numbers_become_their_float32_values)
{
    constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    struct case_type {
        std::string text;
        std::vector<float> values;
    };
    const std::vector<case_type> cases = {
        {"ARRAY[7]", {7.0F}},
        {"ARRAY[-7]", {-7.0F}},
        {"ARRAY[1, 2.5, -3, -0.25]", {1.0F, 2.5F, -3.0F, -0.25F}},
        {"ARRAY[1e3, -2E-2, 1.5e+2, .5]", {1000.0F, static_cast<float>(-2e-2), 150.0F, 0.5F}},
        {"ARRAY[- 4, -(5), -(-6)]", {-4.0F, -5.0F, 6.0F}},
        {"ARRAY[9223372036854775807, -9223372036854775808]",
         {static_cast<float>(static_cast<double>(high)), static_cast<float>(static_cast<double>(low))}},
        // 2^24 + 1 and 2^53 + 1 have no float32 of their own: the nearest.
        {"ARRAY[16777217, 9007199254740993]", {16777216.0F, 9007199254740992.0F}},
        {"ARRAY[3.4028235e38, -1e39, 1e-50]",
         {std::numeric_limits<float>::max(), -std::numeric_limits<float>::infinity(), 0.0F}},
        {"ARRAY[true, false, -true, -false]", {1.0F, 0.0F, -1.0F, 0.0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const expr e = select_item(c.text);
        const auto a = sqx::impl::array_literal_to_array(as_list(e));
        EXPECT_EQ(a.dtype(), nd::dtype::float32);
        EXPECT_EQ(a.shape(), (icm::shape{static_cast<std::int64_t>(c.values.size())}));
        ASSERT_EQ(a.size(), c.values.size());
        const auto direct = sqx::impl::numeric_array_literal_values(as_list(e));
        ASSERT_EQ(direct.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(a.value<float>(i), c.values[i]) << i;
            EXPECT_EQ(direct[i], c.values[i]) << i;
        }
    }
}

TEST(numeric_array_literal_to_array, long_literals_keep_every_value_and_refuse_a_late_offender)
{
    std::string text = "ARRAY[";
    std::vector<float> expected;
    for (int i = 0; i < 1000; ++i) {
        const bool negative = i % 3 == 0;
        const bool integer = i % 2 == 0;
        const double v = integer ? i * 7 : i * 0.125 + 1e-3;
        text += (i == 0 ? "" : ", ") + std::string(negative ? "-" : "") +
                (integer ? std::to_string(i * 7) : std::to_string(v));
        expected.push_back(static_cast<float>(negative ? -std::stod(std::to_string(v)) : std::stod(std::to_string(v))));
    }
    const expr e = select_item(text + "]");
    const auto a = sqx::impl::numeric_array_literal_to_array(as_list(e));
    ASSERT_EQ(a.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(a.value<float>(i), expected[i]) << i;
    }

    struct case_type {
        std::string tail;
        std::string message;
    };
    const std::vector<case_type> offenders = {
        {"'x'", "ARRAY element should contain same type. Expected numeric type but got string: \"x\""},
        {"y", "ARRAY element can't contain tensor name. If you meant to use string literals, use single quotes. "
              "Passed tensor name: \"y\""},
        {"-y", "ARRAY element can't be converted to literal: \"-y\""},
        {"upper('y')", "ARRAY element can't be converted to literal: \"UPPER('y')\""},
    };
    for (const auto& c : offenders) {
        SCOPED_TRACE(c.tail);
        const expr bad = select_item(text + ", " + c.tail + "]");
        try {
            (void)sqx::impl::numeric_array_literal_to_array(as_list(bad));
            ADD_FAILURE() << "expected a refusal";
        } catch (const query_core::expr_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(numeric_array_literal_to_array, nested_literals_of_one_shape_stack)
{
    const expr e = select_item("ARRAY[ARRAY[1, -2.5], ARRAY[-3, 4e1]]");
    const auto a = sqx::impl::array_literal_to_array(as_list(e));
    EXPECT_EQ(a.dtype(), nd::dtype::float32);
    ASSERT_EQ(a.shape(), (icm::shape{2, 2}));
    const std::vector<float> expected{1.0F, -2.5F, -3.0F, 40.0F};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(a.value<float>(i), expected[i]) << i;
    }
}

} // namespace
