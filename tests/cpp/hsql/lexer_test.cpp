/*
 * Checks how text is split into tokens, seen through the parser's results and not by calling the
 * scanner directly. Accepted texts are compared by the rendering of their first select item,
 * refused ones by message and position. Positions count from zero, for lines as well as columns.
 * The same parses also show that the scanner writes nothing to standard error, since each outcome
 * carries what was captured there.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse_helpers.hpp"

namespace {

using hsql_test::first_item;
using hsql_test::parse;

struct item_case {
    std::string text;
    std::string rendered;
};

TEST(lexer, tokens_become_the_literals_and_names_of_the_tree)
{
    // A leading zero means octal: 017 is 1*8 + 7 = 15, and 08 must come out as 0. The lowest
    // 64-bit integer is a single literal, because its magnitude does not fit as a positive number
    // to be negated, whereas -5 is a negation over 5. Floats print through %g with an f added, so
    // 1e5 reads 100000f. Block comments are not recognised, hence the error at the '*'.
    const item_case cases[] = {
        {"SELECT 017", "15"},
        {"SELECT 08", "0"},
        {"SELECT 9223372036854775807", "9223372036854775807"},
        {"SELECT -9223372036854775808", "-9223372036854775808"},
        {"SELECT -5", "(neg 5)"},
        {"SELECT 1.5", "1.5f"},
        {"SELECT 1.", "1f"},
        {"SELECT .5", "0.5f"},
        {"SELECT 1e5", "100000f"},
        {"SELECT 1.5e-3", "0.0015f"},
        {"SELECT .5e3", "500f"},
        {"SELECT 'it''s'", "'it's'"},
        {"SELECT 'a\\b'", "'a\\b'"},
        {"SELECT 'two\nlines'", "'two\nlines'"},
        {"SELECT ''", "''"},
        {"SELECT \"select\"", "select"},
        {"SELECT \"a b\"", "a b"},
        {"SELECT Text", "Text"},
        {"SELECT Concat", "Concat"},
        {"SELECT a_1", "a_1"},
        {"SELECT \"x\" FROM t", "x"},
        {"sElEcT TRUE", "TRUE"},
        {"SELECT a || b", "(|| a b)"},
        {"SELECT a == b", "(= a b)"},
        {"SELECT a <> b", "(!= a b)"},
        {"SELECT a != b", "(!= a b)"},
        {"SELECT a <= b", "(<= a b)"},
        {"SELECT a >= b", "(>= a b)"},
        {"SELECT a -- trailing comment", "a"},
        {"SELECT a /* b */", "error: syntax error, unexpected '*', expecting end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_item(c.text), c.rendered);
    }
}

TEST(lexer, adjacent_tokens_split_by_the_longest_match)
{
    // Each text is the first item and its alias, or two items.
    const item_case cases[] = {
        {"SELECT 1e", "1 AS e"},         {"SELECT 0x1F", "0 AS x1F"},     {"SELECT 1a", "1 AS a"},
        {"SELECT \"a\"\"b\"", "a AS b"}, {"SELECT SELECTED", "SELECTED"}, {"SELECT TOP10", "TOP10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_item(c.text), c.rendered);
    }
    // 1.5 then .5: a float cannot follow a float, so the parse fails at .5.
    const auto floats = parse("SELECT 1.5.5");
    EXPECT_EQ(floats.message(), "syntax error, unexpected FLOATVAL, expecting end of file");
    // "SELECT " takes columns 0 to 6 and 1.5 takes 7 to 9, which puts the second float at 10.
    EXPECT_EQ(floats.result->error_column, 10);
}

TEST(lexer, a_keyword_is_one_whatever_its_case)
{
    for (const char* text : {"SELECT a FROM t", "select a from t", "SeLeCt a FrOm t"}) {
        SCOPED_TRACE(text);
        const auto outcome = parse(text);
        // This has to stop the test on failure, because `select()` throws when there is no SELECT
        // statement to return.
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        EXPECT_STREQ(outcome.select().from->name, "t");
    }
    // The two words of the type may be separated by any mix of blanks, tabs and line ends.
    const auto varying = parse("CREATE TABLE t (c CHARACTER \n\t VARYING (8))");
    ASSERT_TRUE(varying.valid()) << varying.message();
}

TEST(lexer, tokens_carry_their_line_and_column)
{
    // WHERE is reported where it starts: line 1, column 2.
    const auto outcome = parse("SELECT a,\n  WHERE");
    EXPECT_EQ(outcome.message(), "syntax error, unexpected WHERE");
    EXPECT_EQ(outcome.result->error_line, 1);
    EXPECT_EQ(outcome.result->error_column, 2);
}

struct diagnostic_case {
    std::string text;
    // Expected text on standard error; an empty string demands silence.
    std::string diagnostics;
    std::string message; // empty: the parse succeeds
    // Compared only when `message` is not empty.
    int column;
};

TEST(lexer, stray_bytes_and_bad_numbers_are_refused_in_the_syntax_error_alone)
{
    // Columns count bytes. The code point comes from the UTF-8 payload bits: C3 A9 gives 3 * 64 +
    // 0x29 = 0xE9. The rows named by byte value start no valid character: a lone continuation
    // byte, FF, a lead byte at the end of the text, an overlong form (C0 AF) and a surrogate (ED
    // A0 80). Literals such as "\xa9" "a" are split so that the a does not join the hex escape. An
    // unterminated string is reported just after its opening quote, at 8 and not 7.
    const diagnostic_case cases[] = {
        {"SELECT 9223372036854775808", "",
         "syntax error, unexpected invalid token (Integer cannot be parsed - is it out of range?)", 7},
        {"SELECT 07777777777777777777777", "",
         "syntax error, unexpected invalid token (Integer cannot be parsed - is it out of range?)", 7},
        {"SELECT a FROM t # junk", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: #)", 16},
        {"SELECT a FROM t WHERE x > 5 $", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: $)", 28},
        {"SELECT _a FROM t", "", "syntax error, unexpected invalid token (Unknown Character: _)", 7},
        {"SELECT a\x01 FROM t", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: \x01)", 8},
        {"SELECT a FROM t\x0b WHERE x > 5", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: \x0b)", 15},
        {"SELECT 'caf\xc3\xa9'", "", "", 0},
        // A byte from 128 up is named as a whole character with its code
        // point, or by its value when it starts none, and its place.
        {"SELECT caf\xc3\xa9 FROM t", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: \xc3\xa9 (U+00E9) at line "
         "0, column 10)",
         10},
        {"SELECT a,\n  \xe2\x82\xac FROM t", "",
         "syntax error, unexpected invalid token (Unknown Character: \xe2\x82\xac (U+20AC) at line 1, column 2)", 2},
        {"SELECT \xf0\x9f\x98\x80", "",
         "syntax error, unexpected invalid token (Unknown Character: \xf0\x9f\x98\x80 (U+1F600) at line 0, column 7)",
         7},
        {"SELECT \xa9"
         "a",
         "", "syntax error, unexpected invalid token (Unknown Character: byte 0xA9 at line 0, column 7)", 7},
        {"SELECT \xff"
         "a",
         "", "syntax error, unexpected invalid token (Unknown Character: byte 0xFF at line 0, column 7)", 7},
        {"SELECT a FROM t \xc3", "",
         "syntax error, unexpected invalid token, expecting end of file (Unknown Character: byte 0xC3 at line 0, "
         "column 16)",
         16},
        {"SELECT \xc0\xaf", "",
         "syntax error, unexpected invalid token (Unknown Character: byte 0xC0 at line 0, column 7)", 7},
        {"SELECT \xed\xa0\x80", "",
         "syntax error, unexpected invalid token (Unknown Character: byte 0xED at line 0, column 7)", 7},
        {"SELECT \"a FROM t", "", "syntax error, unexpected invalid token (Unknown Character: \")", 7},
        {"SELECT 'open", "", "syntax error, unexpected end of file (Unterminated string)", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        EXPECT_EQ(outcome.diagnostics, c.diagnostics);
        EXPECT_EQ(outcome.valid(), c.message.empty());
        EXPECT_EQ(outcome.message(), c.message);
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.result->error_column, c.column);
        }
    }
}

TEST(lexer, carriage_return_is_white_space)
{
    // With CR LF line ends the clauses after the first line end are kept.
    for (const char* text : {"SELECT * FROM t\r\nWHERE x > 5", "SELECT *\rFROM t\r\n\r\nWHERE x > 5\r\n"}) {
        SCOPED_TRACE(text);
        const auto outcome = parse(text);
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        EXPECT_EQ(outcome.diagnostics, "");
        // Stops the test before the next line would dereference a null clause.
        ASSERT_NE(outcome.select().where, nullptr);
        EXPECT_EQ(hsql_test::render(outcome.select().where->condition), "(> x 5)");
    }
}

} // namespace
