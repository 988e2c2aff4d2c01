/*
 * Checks how query expressions are turned back into text. The trees are built by hand with the
 * make_ functions, rendered by expr_to_text and compared with the exact string. Further tests
 * cover the errors for codes and constants that have no text, and key_subscript_to_text, which
 * renders a chain of key subscripts starting from its last key.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr.hpp"
#include "query_core/expr_text.hpp"

namespace {

using namespace query_core;

// col and num keep the trees in the tables short. Both return an expr, so they can be nested
// directly as operands.
expr col(std::string name, std::string table = {})
{
    return column_expr{std::move(name), std::move(table)};
}
expr num(std::int64_t v)
{
    return expr(v);
}

TEST(expr_to_text, every_kind_has_its_form)
{
    const expr a = col("a");
    const expr b = col("b");
    const expr c = col("c");
    struct case_type {
        // `query` only labels a failure with the source form that the tree stands for. It is not
        // parsed, and it may differ from `text`.
        const char* query;
        expr e;
        std::string text;
    };
    // The text does not repeat the source exactly. An open slice keeps its second colon (v[2:5]
    // gives v[2:5:]), an IN list appears as ARRAY inside the parentheses, 1.0 gets six decimals,
    // TRUE becomes 1, and a quote inside a string is not doubled. A key containing a dot stays one
    // key, so j['a.b'] and j['a']['b'] remain distinct. A negated 5 and a stored -7 both print
    // with a plain minus sign.
    const std::vector<case_type> cases = {
        {"x.y", col("y", "x"), "x.y"},
        {"y", col("y"), "y"},
        {"f(a: 'q')", make_function("F", expr_pair_vector{{a, expr(std::string("q"))}}), "F(a : 'q')"},
        {"f(a, 1)", make_function("F", expr_vector{a, num(1)}), "F(a, 1)"},
        {"NOT a = 1", make_unary(unary_op::logical_not, make_binary(binary_op::equal, a, num(1))), "NOT a = 1"},
        // Grouping is not shown: both render alike.
        {"(a + b) * c", make_binary(binary_op::multiply, make_binary(binary_op::add, a, b), c), "a + b * c"},
        {"a + b * c", make_binary(binary_op::add, a, make_binary(binary_op::multiply, b, c)), "a + b * c"},
        {"v[1:3:1]", make_index(col("v"), {make_slice(num(1), num(3), num(1))}), "v[1:3:1]"},
        {"v[2:5]", make_index(col("v"), {make_slice(num(2), num(5), expr())}), "v[2:5:]"},
        {"j['k']['m']", make_key(make_key(col("j"), "k"), "m"), "j['k']['m']"},
        {"j['a.b']", make_key(col("j"), "a.b"), "j['a.b']"},
        {"j['a']['b']", make_key(make_key(col("j"), "a"), "b"), "j['a']['b']"},
        {"x IN ('a', 'b')",
         make_binary(binary_op::in, col("x"), make_list({expr(std::string("a")), expr(std::string("b"))})),
         "x IN (ARRAY['a', 'b'])"},
        {"-5", make_unary(unary_op::negate, num(5)), "-5"},
        {"-7 stored negative", num(-7), "-7"},
        {"1.0", expr(1.0), "1.000000"},
        {"TRUE", expr(true), "1"},
        {"'it''s'", expr(std::string("it's")), "'it's'"},
        {"a IS NULL", make_unary(unary_op::is_null, a), "a IS NULL"},
        {"x BETWEEN 1 AND 3", make_ternary(ternary_op::between, col("x"), num(1), num(3)), "x BETWEEN 1 AND 3"},
        {"a NOT LIKE 'p'", make_binary(binary_op::not_like, a, expr(std::string("p"))), "a NOT LIKE 'p'"},
        {"a >= b AND ?",
         make_binary(binary_op::logical_and, make_binary(binary_op::greater_equal, a, b), parameter_expr{0}),
         "a >= b AND ?"},
        {"x[y]", make_dynamic_index(col("x"), col("y")), "x[y]"},
        {"*", expr(star_expr{}), "*"},
        {"ARRAY[]", make_list({}), "ARRAY[]"},
        {"array constant", expr(nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2})), "ARRAY[1, 2]"},
        {"scalar constant", expr(nd::array(std::int32_t{4})), "ARRAY[4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Comparing whole strings pins the spacing and the brackets as well, so a change of format
        // has to be made in the table too.
        EXPECT_EQ(expr_to_text(c.e), c.text);
    }
}

TEST(expr_to_text, codes_outside_the_tables_are_refused)
{
    struct case_type {
        const char* what;
        expr e;
        const char* message;
    };
    // The casts make operator values that have no text. An empty expr is refused by its tag
    // number, 17, also when it is an operand: the first two rows give the same message, so the
    // error comes from the nested node and not from the NOT around it. An empty slice step is
    // different, as the table above renders it as nothing.
    const std::vector<case_type> cases = {
        {"empty", expr(), "Unknown expression type: 17"},
        {"empty operand", make_unary(unary_op::logical_not, expr()), "Unknown expression type: 17"},
        {"unary 7", make_unary(static_cast<unary_op>(7), col("a")), "Unknown unary operator type: 7"},
        {"binary 17", make_binary(static_cast<binary_op>(17), col("a"), col("b")), "Unknown binary operator type: 17"},
        {"ternary 1", make_ternary(static_cast<ternary_op>(1), col("a"), num(1), num(2)),
         "Unknown ternary operator type: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)expr_to_text(c.e);
            // ADD_FAILURE lets the remaining codes be tried even if one of them is rendered
            // without an error.
            ADD_FAILURE() << "expected a refusal";
        } catch (const query_core::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A string array as a constant fails with an exception from nd, not with
    // query_core::exception, so it is checked apart from the table, whose handler would not expect
    // it.
    EXPECT_THROW((void)expr_to_text(expr(nd::make_string_array("s"))), nd::non_numeric_dtype);
}

TEST(key_subscript_to_text, renders_the_chain_below_the_key)
{
    const auto e = make_key(make_key(col("j", "t"), "a"), "b");
    // The function takes the key_expr itself, so the outermost key must be unwrapped with get
    // first. The text still holds the whole chain: the table, the column, then the keys from the
    // inside out, 'a' before 'b'.
    EXPECT_EQ(key_subscript_to_text(e.get<key_expr>()), "t.j['a']['b']");
}

} // namespace
