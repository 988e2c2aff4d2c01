#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/exception.hpp"
#include "sqx/array_literal.hpp"

namespace {

using namespace query_core;

expr str(std::string s) { return expr(std::move(s)); }
const list_expr& as_list(const expr& e) { return e.get<list_expr>(); }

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

    const expr ragged = make_list({make_list({expr(std::int64_t{1})}),
                                   make_list({expr(std::int64_t{2}), expr(std::int64_t{3})})});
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

} // namespace
