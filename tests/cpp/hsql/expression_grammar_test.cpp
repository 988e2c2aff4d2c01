/*
 * Pins down the shape of the expression trees the parser builds, using tables that pair a query
 * with the rendered form of its first select item. Each row goes through `first_item`, which
 * parses the text and prints the tree with its grouping explicit, so a change of precedence or
 * node kind shows up as a string difference. A row that fails to parse yields an "error: ..."
 * string and so fails the same comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse_helpers.hpp"

namespace {

using hsql_test::first_item;

// The unnamed namespace keeps this type local to the file, so another test file can define its own
// `item_case`.
struct item_case {
    std::string text;
    std::string rendered;
};

TEST(expression_grammar, operators_group_by_precedence)
{
    // Some groupings differ from common SQL. NOT binds tighter than IN but looser than =, so `NOT
    // a IN (1, 2)` negates a while `NOT a = b` negates the comparison. Unary minus is looser than
    // * and tighter than +, || is tighter than ^, and ^ groups to the left. The upper bound of
    // BETWEEN takes in a following =, but AND ends it.
    const item_case cases[] = {
        {"SELECT NOT a IN (1, 2)", "(in (not a) [1, 2])"},
        {"SELECT a = b IN (1, 2)", "(in (= a b) [1, 2])"},
        {"SELECT a NOT IN (1, 2)", "(not (in a [1, 2]))"},
        {"SELECT NOT a = b", "(not (= a b))"},
        {"SELECT -a*b", "(neg (* a b))"},
        {"SELECT -a+b", "(+ (neg a) b)"},
        {"SELECT -x[1]", "(neg x[1])"},
        {"SELECT a BETWEEN 1 AND 2 = b", "(between a [1, (= 2 b)])"},
        {"SELECT a BETWEEN 1 AND 2 AND c", "(and (between a [1, 2]) c)"},
        {"SELECT a IS NULL = b", "(= (is-null a) b)"},
        {"SELECT a IS NOT NULL", "(not (is-null a))"},
        {"SELECT a ISNULL", "(is-null a)"},
        {"SELECT a || b || c", "(|| (|| a b) c)"},
        {"SELECT 2^3^4", "(^ (^ 2 3) 4)"},
        {"SELECT a + b * c ^ d", "(+ a (* b (^ c d)))"},
        {"SELECT a ^ b || c", "(^ a (|| b c))"},
        {"SELECT a OR b AND c", "(or a (and b c))"},
        {"SELECT NOT a AND b", "(and (not a) b)"},
        {"SELECT a - b - c", "(- (- a b) c)"},
        {"SELECT a % b / c", "(/ (% a b) c)"},
        {"SELECT a NOT LIKE 'x%'", "(not-like a 'x%')"},
        {"SELECT a ILIKE 'x' OR a LIKE 'y'", "(or (ilike a 'x') (like a 'y'))"},
        {"SELECT (a + b) * c", "(* (+ a b) c)"},
        {"SELECT a + b < c", "(< (+ a b) c)"},
        {"SELECT EXISTS (SELECT 1)", "(exists (SELECT))"},
        {"SELECT NOT EXISTS (SELECT 1)", "(not (exists (SELECT)))"},
        {"SELECT a IN (SELECT b FROM t)", "(in a (SELECT))"},
        {"SELECT (SELECT 1)", "(SELECT)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_item(c.text), c.rendered);
    }
}

TEST(expression_grammar, subscripts_slices_and_array_literals)
{
    // Integers and slices give a plain list in brackets, while other expressions give a second
    // pair of parentheses: `x[3]` stays `x[3]`, but `x[(3)]` gives `x[(3)]` and `x[-1]` gives
    // `x[((neg 1))]`, the inner pair being the operator's own. An omitted slice part prints as _,
    // so `x[3:]` and `x[3::]` must render alike.
    const item_case cases[] = {
        {"SELECT x[3]", "x[3]"},
        {"SELECT x[3, 4]", "x[3, 4]"},
        {"SELECT x[3:]", "x[slice(3:_:_)]"},
        {"SELECT x[3::]", "x[slice(3:_:_)]"},
        {"SELECT x[:]", "x[slice(_:_:_)]"},
        {"SELECT x[::]", "x[slice(_:_:_)]"},
        {"SELECT x[::2]", "x[slice(_:_:2)]"},
        {"SELECT x[:5]", "x[slice(_:5:_)]"},
        {"SELECT x[:5:]", "x[slice(_:5:_)]"},
        {"SELECT x[:5:2]", "x[slice(_:5:2)]"},
        {"SELECT x[1::2]", "x[slice(1:_:2)]"},
        {"SELECT x[1:2]", "x[slice(1:2:_)]"},
        {"SELECT x[1:2:]", "x[slice(1:2:_)]"},
        {"SELECT x[1:2:1, ::2]", "x[slice(1:2:1), slice(_:_:2)]"},
        {"SELECT x[3+1]", "x[((+ 3 1))]"},
        {"SELECT x[-1]", "x[((neg 1))]"},
        {"SELECT x[(3)]", "x[(3)]"},
        {"SELECT x[f(y)]", "x[(f(y))]"},
        {"SELECT x[i]", "x[(i)]"},
        {"SELECT j['a']", "j['a']"},
        {"SELECT j['a']['b']", "j['a']['b']"},
        {"SELECT j[0]['a']", "j[0]['a']"},
        {"SELECT x[1][2:3]", "x[1][slice(2:3:_)]"},
        {"SELECT ARRAY[1, 2.5, 'a']", "ARRAY[1, 2.5f, 'a']"},
        {"SELECT ARRAY[ARRAY[1], ARRAY[2]]", "ARRAY[ARRAY[1], ARRAY[2]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_item(c.text), c.rendered);
    }
}

TEST(expression_grammar, literals_calls_and_names)
{
    // CASE prints its operand, its ELSE value, then the WHEN list; a missing operand shows as _
    // only when there is an ELSE. The 14 in the CAST row is the numeric value of the data type's
    // enumerator, so reordering that enum changes the row. A DATE keeps its text without a
    // calendar check, as 2020-13-45 shows.
    const item_case cases[] = {
        {"SELECT TRUE", "TRUE"},
        {"SELECT FALSE", "FALSE"},
        {"SELECT 1", "1"},
        {"SELECT NULL", "NULL"},
        {"SELECT DATE '2020-1-5'", "DATE '2020-1-5'"},
        {"SELECT DATE '2020-13-45'", "DATE '2020-13-45'"},
        {"SELECT 5 days", "INTERVAL 5 day"},
        {"SELECT 2 HOURS", "INTERVAL 2 hour"},
        {"SELECT INTERVAL '5days'", "INTERVAL 5 day"},
        {"SELECT INTERVAL '1 Minute'", "INTERVAL 1 minute"},
        {"SELECT INTERVAL '7' YEARS", "INTERVAL 7 year"},
        {"SELECT t.c", "t.c"},
        {"SELECT t.*", "t.*"},
        {"SELECT *", "*"},
        {"SELECT a AS b", "a AS b"},
        {"SELECT a b", "a AS b"},
        {"SELECT f()", "f()"},
        {"SELECT count(DISTINCT a)", "count(DISTINCT a)"},
        {"SELECT f(a, b + 1)", "f(a, (+ b 1))"},
        {"SELECT ALL(a)", "ALL(a)"},
        {"SELECT f(a: 1, b: 'x')", "f{a: 1, b: 'x'}"},
        {"SELECT f(k: 1, k: 2)", "f{k: 1, k: 2}"},
        {"SELECT CASE WHEN a THEN 1 ELSE 2 END", "(case _ 2 [(when a 1)])"},
        {"SELECT CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END", "(case a [(when 1 'x'), (when 2 'y')])"},
        {"SELECT EXTRACT(DAYS FROM d)", "EXTRACT(day d)"},
        {"SELECT CAST(a AS VARCHAR(5))", "CAST(a 14)"},
        {"SELECT ?", "?0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_item(c.text), c.rendered);
    }
}

} // namespace
