/*
 * Feeds malformed query texts to the parser and checks how they are refused. The first two tests
 * run tables of cases: a text goes through parse, and the outcome must be invalid, with the
 * expected message and position and no statements. One table holds grammar errors, the other
 * errors raised by a rule's own check of its values. The last test builds nested parentheses on
 * both sides of the depth at which the parser gives up.
 */
#include <gtest/gtest.h>

#include <string>

#include "parse_helpers.hpp"

namespace {

using hsql_test::parse;

struct error_case {
    std::string text;
    std::string message;
    // Lines and columns both count from 0: in the case with two newlines, AND stands on the third
    // line after eight characters, hence 2 and 8.
    int line;
    int column;
};

TEST(syntax_errors, carry_the_message_and_the_look_ahead_position)
{
    // When the text ends too early, the column is not the length of the text: SELECT alone reports
    // 0, not 6.
    const error_case cases[] = {
        {"SELECT a FROM WHERE", "syntax error, unexpected WHERE, expecting IDENTIFIER or '('", 0, 14},
        {"SELECT a b c", "syntax error, unexpected IDENTIFIER, expecting end of file", 0, 11},
        {"SELECT f(a: 1, b) FROM t", "syntax error, unexpected ')', expecting ':'", 0, 16},
        {"SELECT x[1:-1] FROM t", "syntax error, unexpected '-', expecting ']' or ','", 0, 11},
        {"SELECT", "syntax error, unexpected end of file", 0, 0},
        {"SELECT {a}", "syntax error, unexpected invalid token", 0, 7},
        {"", "syntax error, unexpected end of file, expecting SELECT or '('", 0, 0},
        {"  -- only a comment", "syntax error, unexpected end of file, expecting SELECT or '('", 0, 4},
        {"SELECT a\nFROM t\n  WHERE AND", "syntax error, unexpected AND", 2, 8},
        {"SELECT a = b = c FROM t", "syntax error, unexpected '='", 0, 13},
        {"SELECT a < b < c FROM t", "syntax error, unexpected '<'", 0, 13},
        {"SELECT x[::2:] FROM t", "syntax error, unexpected ':', expecting ']' or ','", 0, 12},
        {"SELECT a FROM t SAMPLE BY w ORDER BY a", "syntax error, unexpected ORDER, expecting end of file", 0, 28},
        {"SELECT a FROM schema", "syntax error, unexpected SCHEMA, expecting IDENTIFIER or '('", 0, 14},
        {"SELECT off FROM t", "syntax error, unexpected OFF", 0, 7},
        {"SELECT 'open", "syntax error, unexpected end of file (Unterminated string)", 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        EXPECT_FALSE(outcome.valid());
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_EQ(outcome.result->error_line, c.line);
        EXPECT_EQ(outcome.result->error_column, c.column);
        // A refused text must not leave a half-built statement behind in the result.
        EXPECT_TRUE(outcome.result->statements.empty());
        EXPECT_TRUE(outcome.result->parameters.empty());
    }
}

TEST(syntax_errors, rule_errors_point_at_the_start_of_their_rule)
{
    // The column is that of the rule, not of the bad value: DATE '20-1' reports 26, where DATE
    // stands, though the literal starts at 31. The JOIN case reports 14, the start of the left
    // table. Of the EXPAND BY numbers, 4294967297 is 2^32 + 1 and would become 1 if cut to 32
    // bits; 2147483648 is one past the largest accepted value.
    const error_case cases[] = {
        {"SELECT DATE '2020/01/05'", "Found incorrect date format. Expected format: YYYY-MM-DD", 0, 7},
        {"SELECT a FROM t WHERE d > DATE '20-1'", "Found incorrect date format. Expected format: YYYY-MM-DD", 0, 26},
        {"SELECT DATE '2020-01-05x'", "Found incorrect date format. Expected format: YYYY-MM-DD", 0, 7},
        {"SELECT INTERVAL '5 days '", "Found incorrect interval format. Expected format: INTEGER INTERVAL_QUALIIFIER",
         0, 7},
        {"SELECT INTERVAL 'days'", "Found incorrect interval format. Expected format: INTEGER INTERVAL_QUALIIFIER", 0,
         7},
        {"SELECT INTERVAL '3 weeks'", "Interval qualifier is unknown.", 0, 7},
        {"SELECT INTERVAL '3x' DAYS", "Found incorrect interval format. Expected format: INTEGER", 0, 7},
        {"IMPORT FROM parquet FILE 'x' INTO t", "File type is unknown.", 0, 12},
        {"CREATE TABLE t FROM csv FILE 'x'", "File type is unknown.", 0, 0},
        {"SELECT a FROM t JOIN u USING (*)", "JOIN USING needs a column name.", 0, 14},
        {"SELECT a FROM t EXPAND BY 4294967297", "EXPAND BY takes numbers from -2147483648 to 2147483647.", 0, 16},
        {"SELECT a FROM t EXPAND BY 1 2147483648 AS w", "EXPAND BY takes numbers from -2147483648 to 2147483647.", 0,
         16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        EXPECT_FALSE(outcome.valid());
        EXPECT_EQ(outcome.message(), c.message);
        EXPECT_EQ(outcome.result->error_line, c.line);
        EXPECT_EQ(outcome.result->error_column, c.column);
        EXPECT_TRUE(outcome.result->statements.empty());
    }
}

// For depth 2 the text is SELECT ((1)) FROM t. The depth must not be negative, since the cast
// would turn it into a huge length.
std::string nested(int depth)
{
    return "SELECT " + std::string(static_cast<std::size_t>(depth), '(') + "1" +
           std::string(static_cast<std::size_t>(depth), ')') + " FROM t";
}

TEST(syntax_errors, deep_nesting_exhausts_the_fixed_stack)
{
    // The limit lies between 900 and 1000 levels, and reaching it must come back as an ordinary
    // parse error.
    const auto deep = parse(nested(1000));
    EXPECT_FALSE(deep.valid());
    EXPECT_EQ(deep.message(), "memory exhausted");
    EXPECT_TRUE(deep.result->statements.empty());

    const auto shallow = parse(nested(900));
    // Ends the test on failure, because select() below needs a parsed statement.
    ASSERT_TRUE(shallow.valid()) << shallow.message();
    EXPECT_EQ(hsql_test::render(shallow.select().select_list->front()), "1");
}

} // namespace
