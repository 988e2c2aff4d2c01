#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parse_helpers.hpp"

namespace {

using hsql_test::parse;
using hsql_test::render;

// The C library's conversion in the "C" locale: the value every float
// literal must carry, bit for bit.
double c_library_value(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Float literals the scanner accepts, with the ones whose conversion is
// hard: halfway cases, long mantissas, the ends of the normal and
// subnormal ranges, and values past them (infinite, or rounded to zero).
const char* const float_texts[] = {
    "1.5",
    "1.",
    ".5",
    "0.0",
    "00.000",
    "1e5",
    "1E5",
    "1e+5",
    "1e-5",
    "1.5e-3",
    "1.e5",
    ".5e3",
    "0.1",
    "0.30000000000000004",
    "-0.5",
    "3.1415926535897932384626433832795028841971",
    "9007199254740993.0",
    "9007199254740995.0",
    "123456789012345678901234567890.5e-10",
    "1.7976931348623157e308",
    "1.7976931348623158e308",
    "1.7976931348623159e308",
    "1e309",
    "1e99999999999",
    "2.2250738585072014e-308",
    "2.2250738585072011e-308",
    "4.9406564584124654e-324",
    "2.4703282292062328e-324",
    "2.4703282292062327e-324",
    "1e-400",
    "0.000000000000000000000000000000000000000000000000001e-300",
    "0e999999",
    "-.0000001234567",
    "0.9999999",
};

TEST(number_literals, a_float_carries_the_c_library_value)
{
    for (const char* written : float_texts) {
        SCOPED_TRACE(written);
        const auto outcome = parse(std::string("SELECT ") + written);
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        const hsql::Expr* item = outcome.select().select_list->front();
        const bool negated = written[0] == '-';
        if (negated) {
            ASSERT_EQ(item->kind, hsql::ExprKind::operator_);
            ASSERT_EQ(item->op, hsql::OperatorKind::negate);
            item = item->first;
        }
        ASSERT_EQ(item->kind, hsql::ExprKind::float_literal);
        const double expected = c_library_value(written + (negated ? 1 : 0));
        EXPECT_TRUE(same_bits(item->float_value, expected)) << item->float_value << " != " << expected;
    }
}

// Every element of an ARRAY literal becomes the node it is alone: the same
// kind, the same value to the bit, a minus sign a negation over it.
TEST(number_literals, array_elements_are_the_nodes_of_the_literals_alone)
{
    std::vector<std::string> elements(std::begin(float_texts), std::end(float_texts));
    for (const char* integer : {"0", "7", "017", "08", "0189", "9223372036854775807", "-9223372036854775808",
                                "- 9223372036854775807", "-1", "- 1", "-\n2"}) {
        elements.emplace_back(integer);
    }
    // A run long enough for the list to grow many times.
    for (int i = 0; i < 300; ++i) {
        elements.push_back((i % 3 == 0 ? "-" : "") + std::to_string(i) + (i % 2 == 0 ? ".25e-1" : ""));
    }
    std::string text = "SELECT ARRAY[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        text += (i > 0 ? (i % 7 == 0 ? " ,\n " : ",") : "") + elements[i];
    }
    text += "]";
    const auto outcome = parse(text);
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const hsql::Expr* array = outcome.select().select_list->front();
    ASSERT_EQ(array->kind, hsql::ExprKind::array);
    ASSERT_EQ(array->list->size(), elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        SCOPED_TRACE(elements[i]);
        const auto alone = parse("SELECT " + elements[i]);
        ASSERT_TRUE(alone.valid()) << alone.message();
        const hsql::Expr* expected = alone.select().select_list->front();
        const hsql::Expr* element = (*array->list)[i];
        EXPECT_EQ(render(element), render(expected));
        while (expected->kind == hsql::ExprKind::operator_) {
            ASSERT_EQ(element->kind, hsql::ExprKind::operator_);
            expected = expected->first;
            element = element->first;
        }
        ASSERT_EQ(element->kind, expected->kind);
        EXPECT_EQ(element->int_value, expected->int_value);
        EXPECT_TRUE(same_bits(element->float_value, expected->float_value));
        if (expected->kind == hsql::ExprKind::float_literal) {
            EXPECT_TRUE(same_bits(element->float_value,
                                  c_library_value(elements[i].substr(elements[i].find_first_not_of("- \n")))));
        }
    }
}

struct array_case {
    std::string text;
    std::string rendered; // of the first select item, or "error: ..." with the position
    int line = 0;
    int column = 0;
};

// Arrays of numbers next to every form that is not a plain list of numbers:
// each gives the tree, or the error at the position, that its tokens give.
TEST(number_literals, array_literals_keep_their_trees_errors_and_positions)
{
    const array_case cases[] = {
        {"SELECT ARRAY[1, 2.5, -3]", "ARRAY[1, 2.5f, (neg 3)]"},
        {"SELECT array [ 1 , 2 ]", "ARRAY[1, 2]"},
        {"SELECT ARRAY[\n1,\n2\n]", "ARRAY[1, 2]"},
        {"SELECT ARRAY[- -1]", "ARRAY[(neg (neg 1))]"},
        {"SELECT ARRAY[-9223372036854775808]", "ARRAY[-9223372036854775808]"},
        {"SELECT ARRAY[1, a]", "ARRAY[1, a]"},
        {"SELECT ARRAY[1, 'x']", "ARRAY[1, 'x']"},
        {"SELECT ARRAY[1, TRUE]", "ARRAY[1, TRUE]"},
        {"SELECT ARRAY[1 AS x]", "ARRAY[1 AS x]"},
        {"SELECT ARRAY[1 x]", "ARRAY[1 AS x]"},
        {"SELECT ARRAY[1e]", "ARRAY[1 AS e]"},
        {"SELECT ARRAY[1 + 2]", "ARRAY[(+ 1 2)]"},
        {"SELECT ARRAY[1 - 2]", "ARRAY[(- 1 2)]"},
        {"SELECT ARRAY[1 -2]", "ARRAY[(- 1 2)]"},
        {"SELECT ARRAY[?, 1]", "ARRAY[?0, 1]"},
        {"SELECT ARRAY[ARRAY[1, 2], ARRAY[-3, 4]]", "ARRAY[ARRAY[1, 2], ARRAY[(neg 3), 4]]"},
        {"SELECT ARRAY[1, 2][1]", "ARRAY[1, 2][1]"},
        {"SELECT ARRAY[1, 2] AS v", "ARRAY[1, 2] AS v"},
        {"SELECT ARRAY[1, --2\n3]", "ARRAY[1, 3]"},
        {"SELECT ARRAY[1, 2]--]", "ARRAY[1, 2]"},
        {"SELECT ARRAY[]", "error: syntax error, unexpected ']'", 0, 13},
        {"SELECT ARRAY[1,]", "error: syntax error, unexpected ']'", 0, 15},
        {"SELECT ARRAY[1 2]", "error: syntax error, unexpected INTVAL, expecting ']' or ','", 0, 15},
        {"SELECT ARRAY[1.5.5]", "error: syntax error, unexpected FLOATVAL, expecting ']' or ','", 0, 16},
        {"SELECT ARRAY[1, 2", "error: syntax error, unexpected end of file, expecting ']' or ','", 0, 16},
        {"SELECT ARRAY[1, 2)", "error: syntax error, unexpected ')', expecting ']' or ','", 0, 17},
        {"SELECT ARRAY[1, 9223372036854775808]",
         "error: syntax error, unexpected invalid token (Integer cannot be parsed - is it out of range?)", 0, 16},
        {"SELECT ARRAY[-92233720368547758080]", "error: syntax error, unexpected INTVAL, expecting ']' or ','", 0, 33},
        {"SELECT ARRAY[-9223372036854775808.5]", "error: syntax error, unexpected FLOATVAL, expecting ']' or ','", 0,
         33},
        {"SELECT ARRAY[- 9223372036854775808]",
         "error: syntax error, unexpected invalid token (Integer cannot be parsed - is it out of range?)", 0, 15},
        {"SELECT ARRAY[1, 2 # ]",
         "error: syntax error, unexpected invalid token, expecting ']' or ',' (Unknown Character: #)", 0, 18},
        {"SELECT ARRAY[1,\n  2]\n  FROM", "error: syntax error, unexpected end of file, expecting IDENTIFIER or '('", 2,
         2},
        {"SELECT ARRAY[1,\n  2] x y", "error: syntax error, unexpected IDENTIFIER, expecting end of file", 1, 7},
        // An array literal where none can stand is named by its keyword.
        {"SELECT 1 ARRAY[1]", "error: syntax error, unexpected ARRAY, expecting end of file", 0, 9},
        {"SELECT 1 ARRAY[a]", "error: syntax error, unexpected ARRAY, expecting end of file", 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        if (!outcome.valid()) {
            EXPECT_EQ("error: " + outcome.message(), c.rendered);
            EXPECT_EQ(outcome.result->error_line, c.line);
            EXPECT_EQ(outcome.result->error_column, c.column);
            continue;
        }
        EXPECT_EQ(render(outcome.select().select_list->front()), c.rendered);
    }
}

// What a text gives, positions left out: validity, then the message or the
// rendering of every select item.
std::string outcome_of(const std::string& text)
{
    const auto outcome = parse(text);
    if (!outcome.valid()) {
        return "error: " + outcome.message();
    }
    std::string rendered;
    for (const hsql::Expr* item : *outcome.select().select_list) {
        rendered += render(item) + "; ";
    }
    return rendered;
}

// A comment between ARRAY and its bracket keeps the tokens the same but makes
// the scanner read the literal token by token: cut short or with a byte
// changed anywhere, a literal gives what its tokens give.
TEST(number_literals, damaged_array_literals_give_what_their_tokens_give)
{
    const std::string head = "SELECT ARRAY";
    const std::string body = "[1, -2.5e3,- 7 ,\n.5, 017, -9223372036854775808, 1.e-2, 9223372036854775807] AS v, 3";
    const std::string split = "--\n";
    const char replacements[] = {'-', ',', ']', '[', ' ', '\n', '.', 'e', '+', '0', '9', 'a', '\'', '#'};
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const std::string damaged = body.substr(0, cut);
        SCOPED_TRACE(damaged);
        EXPECT_EQ(outcome_of(head + damaged), outcome_of(head + split + damaged));
    }
    // From the byte after the bracket: a byte written in its place would join
    // the keyword to make another word.
    for (std::size_t at = 1; at < body.size(); ++at) {
        for (const char replacement : replacements) {
            std::string damaged = body;
            damaged[at] = replacement;
            SCOPED_TRACE(damaged);
            EXPECT_EQ(outcome_of(head + damaged), outcome_of(head + split + damaged));
        }
    }
}

// The length of the statement text, which the grammar measures from what
// the scanner consumed, counts an array literal whole.
TEST(number_literals, statement_lengths_count_array_literals)
{
    const std::string first = "SELECT ARRAY[1, -2.5,\n 3e4] FROM t";
    const auto outcome = parse(first + "; SELECT 1");
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    ASSERT_EQ(outcome.result->statements.size(), 2U);
    // The first statement ends with its semicolon.
    EXPECT_EQ(outcome.result->statements[0]->string_length, first.size() + 1);
    EXPECT_EQ(outcome.result->statements[1]->string_length, std::string(" SELECT 1").size());
}

} // namespace

namespace {

// Array literals of numbers keep their elements in a block of their own: a
// tree holding thousands of them, in a chain as deep as it is long, and
// beside literals the scanner reads token by token, is built and released
// whole (the sanitizer builds check the release).
TEST(number_literals, trees_holding_many_array_literals_are_built_and_released)
{
    std::string text = "SELECT ";
    for (int i = 0; i < 5000; ++i) {
        text += "ARRAY[" + std::to_string(i) + ", -2.5, - 3] + ";
    }
    text += "f(ARRAY[ARRAY[1, -2], ARRAY[--\n3]], ARRAY[-1e3]) AS v";
    const auto outcome = parse(text);
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const hsql::Expr* node = outcome.select().select_list->front();
    // The chain is left-associative: its first literal is the deepest.
    int literals = 0;
    while (node->kind == hsql::ExprKind::operator_ && node->op == hsql::OperatorKind::plus) {
        ++literals;
        node = node->first;
    }
    EXPECT_EQ(literals, 5000);
    ASSERT_EQ(node->kind, hsql::ExprKind::array);
    ASSERT_EQ(node->list->size(), 3U);
    EXPECT_EQ(render(node), "ARRAY[0, (neg 2.5f), (neg 3)]");
    EXPECT_EQ(render(outcome.select().select_list->front()->second),
              "f(ARRAY[ARRAY[1, (neg 2)], ARRAY[3]], ARRAY[(neg 1000f)])");
}

} // namespace
