/*
 * Checks the expression tree type query_core::expr, a value that holds one alternative of a
 * variant and reports which one through a tag. The tests build nodes with the make_ functions and
 * cover the tags, the sharing of children between copies, assignment from an array, and typed
 * access through get. Two further tests cover the helpers that read function arguments and that
 * find the expression beneath a chain of subscripts.
 */
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "nd/values/array.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr.hpp"

namespace {

using query_core::expr;
using query_core::expr_tag;

// The braces build a column_expr, which converts to expr on return, so the cases can use a column
// wherever an operand is needed.
expr column(std::string name, std::string table = {})
{
    return query_core::column_expr{std::move(name), std::move(table)};
}

TEST(expr, each_alternative_has_its_fixed_tag)
{
    struct case_type {
        const char* what;
        expr e;
        expr_tag tag;
    };
    // Holds a sample for each alternative together with the tag it must report. The last row shows
    // that a default-made expr has a tag of its own, which the slice row uses for a step that was
    // not given.
    const std::vector<case_type> cases = {
        {"float", expr(1.5), expr_tag::float_literal},
        {"string", expr(std::string("a")), expr_tag::string_literal},
        {"integer", expr(std::int64_t{3}), expr_tag::integer_literal},
        {"boolean", expr(true), expr_tag::boolean_literal},
        {"array", expr(nd::array(std::int32_t{1})), expr_tag::array_constant},
        {"star", expr(query_core::star_expr{}), expr_tag::star},
        {"parameter", expr(query_core::parameter_expr{2}), expr_tag::parameter},
        {"column", column("x"), expr_tag::column},
        {"function", query_core::make_function("F", query_core::expr_vector{}), expr_tag::function},
        {"unary", query_core::make_unary(query_core::unary_op::negate, expr(std::int64_t{5})), expr_tag::unary},
        {"binary", query_core::make_binary(query_core::binary_op::add, column("a"), column("b")), expr_tag::binary},
        {"ternary",
         query_core::make_ternary(query_core::ternary_op::between, column("x"), expr(std::int64_t{1}),
                                  expr(std::int64_t{3})),
         expr_tag::ternary},
        {"list", query_core::make_list({expr(std::int64_t{1})}), expr_tag::list},
        {"index", query_core::make_index(column("x"), {expr(std::int64_t{1})}), expr_tag::index},
        {"key", query_core::make_key(column("j"), "a"), expr_tag::key},
        {"dynamic index", query_core::make_dynamic_index(column("x"), column("y")), expr_tag::dynamic_index},
        {"slice", query_core::make_slice(expr(std::int64_t{2}), expr(std::int64_t{5}), expr()), expr_tag::slice},
        {"empty", expr(), expr_tag::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.e.tag(), c.tag);
        // The tag's number must equal the position of the alternative in the variant. Reordering
        // the variant or the enum alone would make tag() name the wrong alternative, and this line
        // catches that.
        EXPECT_EQ(c.e.value().index(), static_cast<std::size_t>(c.tag));
    }
    // Pins the tag and these two operator enums to one byte at compile time, so a wider underlying
    // type stops the build.
    static_assert(sizeof(expr_tag) == 1 && sizeof(query_core::binary_op) == 1 && sizeof(query_core::unary_op) == 1);
}

TEST(expr, copies_share_their_children)
{
    const expr sum = query_core::make_binary(query_core::binary_op::add, column("a"), column("b"));
    const expr copy = sum; // NOLINT(performance-unnecessary-copy-initialization)
    // The pointers are compared, not the columns behind them: a copy refers to the same operand
    // pair, so copying a node does not copy the tree below it.
    EXPECT_EQ(copy.get<query_core::binary_expr>().operands.get(), sum.get<query_core::binary_expr>().operands.get());
    EXPECT_EQ(copy.get<query_core::binary_expr>().operands->second.get<query_core::column_expr>().name, "b");
}

TEST(expr, assigning_an_array_makes_an_array_constant)
{
    expr e = column("x");
    // The assignment replaces the column by the array as a whole. The tag is asserted first
    // because the read after it needs that alternative.
    e = nd::array(std::int64_t{7});
    ASSERT_EQ(e.tag(), expr_tag::array_constant);
    EXPECT_EQ(e.get<nd::array>().value<std::int64_t>(0), 7);
}

TEST(expr, another_alternative_fails_with_the_variant_access_error)
{
    // get does not convert or return a null: asking a column for function_expr throws the standard
    // variant error.
    EXPECT_THROW((void)column("x").get<query_core::function_expr>(), std::bad_variant_access);
}

TEST(expr, function_arguments_refuse_the_other_call_form)
{
    // A call holds either a plain list of arguments or a list of pairs, chosen by the vector type
    // given to make_function. Each accessor accepts one form and throws for the other, with the
    // function's name in the message, so a caller has to know the form before reading.
    const expr plain = query_core::make_function("LOWER", query_core::expr_vector{column("x")});
    const expr pairs =
        query_core::make_function("F", query_core::expr_pair_vector{{column("a"), expr(std::int64_t{1})}});
    const auto& plain_call = plain.get<query_core::function_expr>();
    const auto& pair_call = pairs.get<query_core::function_expr>();
    EXPECT_EQ(query_core::function_arguments(plain_call).size(), 1U);
    EXPECT_EQ(query_core::function_argument_pairs(pair_call).size(), 1U);
    try {
        (void)query_core::function_arguments(pair_call);
        FAIL() << "expected a refusal";
    } catch (const query_core::exception& e) {
        EXPECT_STREQ(e.what(), "Function F has argument pairs, instead of a list of arguments");
    }
    try {
        (void)query_core::function_argument_pairs(plain_call);
        FAIL() << "expected a refusal";
    } catch (const query_core::exception& e) {
        EXPECT_STREQ(e.what(), "Function LOWER has a list of arguments, instead of argument pairs");
    }
}

TEST(expr, subscript_base_strips_every_subscript_kind)
{
    const expr x = column("x");
    // Builds x[0][i]['k'], with one subscript of each kind, so a kind that was not stripped would
    // stop the walk before it reaches x.
    const expr nested = query_core::make_key(
        query_core::make_dynamic_index(query_core::make_index(x, {expr(std::int64_t{0})}), column("i")), "k");
    // The result is a reference and not a copy, so `nested` has to outlive `base`.
    const expr& base = query_core::subscript_base(nested);
    ASSERT_EQ(base.tag(), expr_tag::column);
    EXPECT_EQ(base.get<query_core::column_expr>().name, "x");
    // A subscript inside another expression is not stripped.
    const expr sum = query_core::make_binary(query_core::binary_op::add, nested, x);
    // Equal addresses show that an expression which is no subscript comes back as itself. The walk
    // starts at the outermost node and does not look into the operands of the addition.
    EXPECT_EQ(&query_core::subscript_base(sum), &sum);
}

} // namespace
