/*
 * Checks the step that turns a parsed SQL tree into a query_core expression, and the reading of
 * LIMIT and OFFSET. Trees are built by hand from the test_nodes helpers, so no SQL text is parsed.
 * A converted expression is checked by its tag and its printed text, then by its inner structure
 * where the text would not tell enough. Unsupported constructs must raise a parser_error with an
 * exact message. The last test evaluates clause parts to numbers, where failures are expr_error
 * instead.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse_nodes.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr_text.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"

namespace {

using namespace test_nodes;
using hsql::ExprKind;
using K = hsql::OperatorKind;
using query_core::expr_tag;
using sqx::impl::parsing_helpers::convert_expr;

// Each case holds a function that makes the tree, not the tree itself, so the case table can be
// copied from its braced list while every tree is built and owned inside the loop.
TEST(convert_expr, each_parse_tree_form_converts)
{
    struct case_type {
        const char* what;
        std::function<node()> build;
        expr_tag tag;
        std::string text;
    };
    // The expected text is the printed form of the expression, not the SQL of the label. Function
    // names come out in upper case, <> prints as !=, TRUE as 1, floats with six decimals, and the
    // slice 2:5 with its missing step as "2:5:". An operator code outside the enum converts to an
    // empty expression and raises nothing.
    const std::vector<case_type> cases = {
        {"absent", [] { return node(); }, expr_tag::empty, ""},
        {"float", [] { return floating(2.5); }, expr_tag::float_literal, "2.500000"},
        {"string", [] { return text("cat"); }, expr_tag::string_literal, "'cat'"},
        {"integer", [] { return integer(1); }, expr_tag::integer_literal, "1"},
        {"TRUE", [] { return boolean(true); }, expr_tag::boolean_literal, "1"},
        {"star", [] { return star(); }, expr_tag::star, "*"},
        {"parameter", [] { return parameter(2); }, expr_tag::parameter, "?"},
        {"t.c", [] { return column("c", "t"); }, expr_tag::column, "t.c"},
        {"lower(x)", [] { return call("lower", nodes(column("x"))); }, expr_tag::function, "LOWER(x)"},
        {"f()", [] { return call("f", {}); }, expr_tag::function, "F()"},
        {"-5", [] { return op(K::negate, integer(5)); }, expr_tag::unary, "-5"},
        {"NOT a", [] { return op(K::not_, column("a")); }, expr_tag::unary, "NOT a"},
        {"a IS NULL", [] { return op(K::is_null, column("a")); }, expr_tag::unary, "a IS NULL"},
        {"a % b", [] { return op(K::percent, column("a"), column("b")); }, expr_tag::binary, "a % b"},
        {"a <> b", [] { return op(K::not_equals, column("a"), column("b")); }, expr_tag::binary, "a != b"},
        {"a ILIKE 'x%'", [] { return op(K::ilike, column("a"), text("x%")); }, expr_tag::binary, "a ILIKE 'x%'"},
        {"a OR b", [] { return op(K::or_, column("a"), column("b")); }, expr_tag::binary, "a OR b"},
        {"x BETWEEN 1 AND 3", [] { return between(column("x"), integer(1), integer(3)); }, expr_tag::ternary,
         "x BETWEEN 1 AND 3"},
        {"x IN (1, 2)", [] { return in(column("x"), nodes(integer(1), integer(2))); }, expr_tag::binary,
         "x IN (ARRAY[1, 2])"},
        {"[1, 2.5]", [] { return array(nodes(integer(1), floating(2.5))); }, expr_tag::list, "ARRAY[1, 2.500000]"},
        {"x[1, 2:5]", [] { return fancy_index(column("x"), nodes(integer(1), slice(integer(2), integer(5), node()))); },
         expr_tag::index, "x[1, 2:5:]"},
        {"x[y]", [] { return dynamic_index(column("x"), column("y")); }, expr_tag::dynamic_index, "x[y]"},
        {"j['k']", [] { return string_index(column("j"), "k"); }, expr_tag::key, "j['k']"},
        {"unknown operator code", [] { return op(static_cast<K>(99), column("a")); }, expr_tag::empty, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The local owns the tree, since convert_expr receives only a raw pointer.
        const node tree = c.build();
        const auto e = convert_expr(tree.get());
        EXPECT_EQ(e.tag(), c.tag);
        // An empty expected text means that only the tag is checked, as for the absent node and
        // the unknown operator code.
        if (!c.text.empty()) {
            EXPECT_EQ(query_core::expr_to_text(e), c.text);
        }
    }
}

TEST(convert_expr, nodes_keep_their_structure)
{
    // No folding: -5 stays a negation over the literal 5.
    const auto negated = convert_expr(op(K::negate, integer(5)).get());
    // The parse tree was a temporary that ended with the conversion statement. Everything read
    // from here on must therefore belong to the expression itself, so convert_expr may not keep
    // pointers into the tree.
    const auto& unary = negated.get<query_core::unary_expr>();
    EXPECT_EQ(unary.op, query_core::unary_op::negate);
    EXPECT_EQ(unary.operand->get<std::int64_t>(), 5);

    // NOT BETWEEN has no form of its own: it is a unary node around the ternary one. The operands
    // keep the order x, lower, upper, so index 2 holds the upper bound 3.
    const auto not_between = convert_expr(op(K::not_, between(column("x"), integer(1), integer(3))).get());
    const auto& inner = *not_between.get<query_core::unary_expr>().operand;
    ASSERT_EQ(inner.tag(), expr_tag::ternary);
    EXPECT_EQ((*inner.get<query_core::ternary_expr>().operands)[2].get<std::int64_t>(), 3);

    // A column written without a table keeps an empty table name; none is filled in at this stage.
    const auto unqualified = convert_expr(column("c").get());
    EXPECT_TRUE(unqualified.get<query_core::column_expr>().table.empty());

    // j['a.b'] is one key, j['a']['b'] two: different paths.
    const auto one_key = convert_expr(string_index(column("j"), "a.b").get());
    // The last subscript is the outermost node: key "b" wraps key "a", which wraps the column j.
    // Code that walks such a path from the top meets its keys in reverse.
    const auto two_keys = convert_expr(string_index(string_index(column("j"), "a"), "b").get());
    EXPECT_EQ(*one_key.get<query_core::key_expr>().key, "a.b");
    EXPECT_EQ(one_key.get<query_core::key_expr>().operand->tag(), expr_tag::column);
    EXPECT_EQ(*two_keys.get<query_core::key_expr>().key, "b");
    EXPECT_EQ(two_keys.get<query_core::key_expr>().operand->tag(), expr_tag::key);
    EXPECT_NE(query_core::expr_to_text(one_key), query_core::expr_to_text(two_keys));
}

// The arguments of such a call are stored as pairs and read back through function_argument_pairs.
// The name is put in upper case, as for ordinary calls.
TEST(convert_expr, pair_calls_keep_every_pair)
{
    std::vector<std::pair<node, node>> pairs;
    pairs.emplace_back(column("a"), integer(1));
    pairs.emplace_back(column("b"), integer(2));
    const auto e = convert_expr(pair_call("f", std::move(pairs)).get());
    const auto& call = e.get<query_core::function_expr>();
    EXPECT_EQ(call.name, "F");
    const auto& converted = query_core::function_argument_pairs(call);
    ASSERT_EQ(converted.size(), 2U);
    std::vector<std::string> keys = {converted[0].first.get<query_core::column_expr>().name,
                                     converted[1].first.get<query_core::column_expr>().name};
    // Sorting first leaves the order of the converted pairs open, so the test demands only that
    // both keys are present.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(convert_expr, unsupported_constructs_are_refused_with_their_words)
{
    struct case_type {
        const char* what;
        std::function<node()> build;
        const char* message;
    };
    // The messages are compared word for word, so CASE and CASE WHEN share one text and EXISTS is
    // reported as EXIST. An unknown node kind is an error here, unlike an unknown operator code,
    // which gives an empty expression. The last three cases show that a refusal deep inside a
    // call, an operator or a subscript comes out unchanged. When both operands are bad, the
    // message of the right one wins.
    const std::vector<case_type> cases = {
        {"NULL", [] { return make(ExprKind::null_literal); }, "NULL is not supported."},
        {"DATE", [] { return make(ExprKind::date_literal); }, "DATE is not supported."},
        {"INTERVAL", [] { return make(ExprKind::interval_literal); }, "INTERVAL is not supported."},
        {"subquery", [] { return make(ExprKind::subquery); }, "SELECT is not supported."},
        {"x IN (SELECT ...)", [] { return in_subquery(column("x")); }, "SELECT is not supported."},
        {"hint", [] { return make(ExprKind::hint); }, "HINT is not supported."},
        {"EXTRACT", [] { return make(ExprKind::extract); }, "EXTRACT is not supported."},
        {"CAST(x AS INT)", [] { return make(ExprKind::cast); }, "CAST is not supported."},
        {"none", [] { return op(K::none, column("a")); }, "NONE is not supported."},
        {"CASE", [] { return op(K::case_, column("a")); }, "CASE is not supported."},
        {"CASE WHEN", [] { return op(K::case_when, column("a")); }, "CASE is not supported."},
        {"a ^ b", [] { return op(K::caret, column("a"), column("b")); }, "^ is not supported."},
        {"a || b", [] { return op(K::concat, column("a"), column("b")); }, "CONCAT is not supported."},
        {"EXISTS (SELECT 1)", [] { return op(K::exists, node()); }, "EXIST is not supported."},
        {"unknown kind", [] { return make(static_cast<ExprKind>(42)); }, "Invalid sql state."},
        {"nested in a call", [] { return call("f", nodes(column("x"), make(ExprKind::null_literal))); },
         "NULL is not supported."},
        {"both sides refused: the right one is reported",
         [] { return op(K::plus, make(ExprKind::cast), make(ExprKind::null_literal)); }, "NULL is not supported."},
        {"deep in a subscript", [] { return string_index(op(K::not_, make(ExprKind::date_literal)), "k"); },
         "DATE is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const node tree = c.build();
        try {
            (void)convert_expr(tree.get());
            // ADD_FAILURE records the failure and lets the loop go on to the remaining cases,
            // where FAIL would leave the test.
            ADD_FAILURE() << "expected a refusal";
        } catch (const sqx::parser_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Takes the limit first, while limit_and_offset returns the offset first. The clause holds raw
// pointers, so release hands the nodes over; without it they would be freed at the end of this
// function while the clause still pointed to them. An empty node stands for a part that was not
// written.
std::unique_ptr<hsql::LimitClause> limit_clause(node limit, node offset)
{
    auto clause = std::make_unique<hsql::LimitClause>();
    clause->limit = limit.release();
    clause->offset = offset.release();
    return clause;
}

TEST(limit_and_offset, absent_parts_mean_no_limit_and_no_offset)
{
    using sqx::impl::parsing_helpers::limit_and_offset;
    // The largest int64 stands for "no limit", so callers need no separate flag.
    constexpr auto no_limit = std::numeric_limits<std::int64_t>::max();
    struct case_type {
        const char* what;
        std::function<std::unique_ptr<hsql::LimitClause>()> build;
        std::int64_t offset;
        std::int64_t limit;
    };
    // The two numbers that end each case are the offset, then the limit. A fractional limit is cut
    // toward zero, so 5.9 gives 5. The parts are evaluated as expressions, so the double negation
    // of 3 gives 3.
    const std::vector<case_type> cases = {
        {"no clause", [] { return nullptr; }, 0, no_limit},
        {"LIMIT 10 OFFSET 5", [] { return limit_clause(integer(10), integer(5)); }, 5, 10},
        {"OFFSET 3 alone", [] { return limit_clause(node(), integer(3)); }, 3, no_limit},
        {"LIMIT 5.9", [] { return limit_clause(floating(5.9), node()); }, 0, 5},
        {"LIMIT -(-3)", [] { return limit_clause(op(K::negate, op(K::negate, integer(3))), node()); }, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto clause = c.build();
        EXPECT_EQ(limit_and_offset(clause.get()), std::make_pair(c.offset, c.limit));
    }
    // A column has no value without a row, so a limit that depends on one cannot be evaluated,
    // even under a negation.
    const auto column_limit = limit_clause(op(K::negate, column("x")), node());
    EXPECT_THROW((void)limit_and_offset(column_limit.get()), query_core::expr_error);
    // The offset is evaluated first.
    const auto both_bad = limit_clause(text("a"), op(K::not_, integer(1)));
    // Both parts are bad, so the exact message tells which of them was evaluated first; checking
    // the exception type alone would not.
    try {
        (void)limit_and_offset(both_bad.get());
        FAIL() << "expected a refusal";
    } catch (const query_core::expr_error& e) {
        EXPECT_STREQ(e.what(), "Can't get value of the expression");
    }
}

} // namespace
