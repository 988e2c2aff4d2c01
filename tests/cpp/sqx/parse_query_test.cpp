/*
 * Checks how a query text becomes one SELECT statement, and which exception and message come back
 * when it cannot. Tables of texts run through parse_query, and the message caught by error_of is
 * compared with the expected one, where an empty string stands for no exception. Errors tied to a
 * place in the text start with a zero-based column; refusals for the kind or number of statements
 * carry none.
 */
#include <gtest/gtest.h>

#include <string>

#include "hsql/sql_parser.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/parse_query.hpp"

namespace {

// The message of the exception `f` throws, or "" when it throws none.
template <typename E, typename F>
std::string error_of(F&& f)
{
    try {
        // An exception that is not an E passes through the catch and fails the calling test
        // instead of being turned into a message.
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

TEST(parse_query, returns_the_one_select_statement)
{
    const auto select = sqx::impl::parse_query("SELECT * FROM t\r\nWHERE x > 5 ORDER BY y LIMIT 2", true);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->kind, hsql::StatementKind::select);
    ASSERT_NE(select->where, nullptr);
    EXPECT_EQ(select->where->condition->op, hsql::OperatorKind::greater);
    EXPECT_STREQ(select->where->condition->first->name, "x");
    ASSERT_NE(select->limit, nullptr);
    EXPECT_EQ(select->limit->limit->int_value, 2);
}

TEST(parse_query, syntax_errors_carry_the_column_of_their_line)
{
    struct syntax_case {
        std::string text;
        std::string message;
    };
    // Columns count from 0 and restart after a newline: in the third line "  WHERE AND" the word
    // AND sits at 8. In the nested case "SELECT " takes 7 columns, so 1001 = 7 + 994 is the 995th
    // opening parenthesis, where the parser gives up. The zero-byte text needs its explicit length
    // of 9, because a plain literal would end at the zero.
    const syntax_case cases[] = {
        {"SELECT a FROM WHERE", "Pos 14 - syntax error, unexpected WHERE, expecting IDENTIFIER or '('"},
        {"", "Pos 0 - syntax error, unexpected end of file, expecting SELECT or '('"},
        {"SELECT {a}", "Pos 7 - syntax error, unexpected invalid token"},
        {"SELECT a\nFROM t\n  WHERE AND", "Pos 8 - syntax error, unexpected AND"},
        {"SELECT " + std::string(1000, '(') + "1" + std::string(1000, ')'), "Pos 1001 - memory exhausted"},
        {"SELECT DATE '2020/01/05' FROM t", "Pos 7 - Found incorrect date format. Expected format: YYYY-MM-DD"},
        {std::string("SELECT a\0", 9), "Pos 8 - Query text holds a zero byte."},
    };
    for (const auto& c : cases) {
        // The nested text is 2008 characters long, so the trace is cut.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(error_of<sqx::syntax_error>([&] { sqx::impl::parse_query(c.text, false); }), c.message);
    }
}

TEST(parse_query, only_a_single_select_is_accepted)
{
    struct shape_case {
        std::string text;
        std::string message;
    };
    const shape_case cases[] = {
        {"SELECT 1 FROM t; SELECT 2", "Multiple query statements are not supported in SQX."},
        {"INSERT INTO t VALUES (1)", "Query statement is not SELECT."},
        {"DROP TABLE t", "Query statement is not SELECT."},
        {"SHOW TABLES", "Query statement is not SELECT."},
        {"BEGIN", "Query statement is not SELECT."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<sqx::parser_error>([&] { sqx::impl::parse_query(c.text, false); }), c.message);
    }
    // A closing semicolon does not count as a second statement.
    EXPECT_NE(sqx::impl::parse_query("SELECT 1 FROM t;", false), nullptr);
}

TEST(parse_query, selection_takes_the_statement_out_of_the_result)
{
    hsql::SQLParserResult result;
    hsql::SQLParser::parse("SELECT a FROM t", result);
    ASSERT_TRUE(result.is_valid);
    const auto select = sqx::impl::select_statement_from_parse_result(result);
    EXPECT_TRUE(result.statements.empty());
    ASSERT_NE(select, nullptr);
    EXPECT_STREQ(select->from->name, "t");

    // Marked valid by hand, so that the refusal comes from the absent statement and not from a
    // failed parse.
    hsql::SQLParserResult empty;
    empty.is_valid = true;
    EXPECT_EQ(error_of<sqx::parser_error>([&] { sqx::impl::select_statement_from_parse_result(empty); }),
              "Empty query statements.");
}

TEST(parse_query, a_parameter_in_a_from_subquery_is_refused_when_parameters_are_allowed)
{
    struct nested_case {
        std::string text;
        bool refused;
    };
    const nested_case cases[] = {
        {"SELECT a FROM (SELECT ? AS a FROM t)", true},
        {"SELECT a FROM (SELECT b + (c * ?) FROM t)", true},
        {"SELECT a FROM (SELECT x IN (1, ?) FROM t)", true},
        {"SELECT a FROM (SELECT b FROM t WHERE c = ?)", false}, // only the select list counts
        {"SELECT a FROM (SELECT f(k: ?) FROM t)", false},       // pairs are not searched
        {"SELECT a FROM t WHERE b = ?", false},
    };
    // Each text is parsed twice: with true just the flagged ones may fail, with false the same
    // texts must yield a statement, so the refusal hangs on the flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<sqx::syntax_error>([&] { sqx::impl::parse_query(c.text, true); }),
                  c.refused ? "Nested query with parameter not allowed." : "");
        EXPECT_NE(sqx::impl::parse_query(c.text, false), nullptr);
    }
}

} // namespace
