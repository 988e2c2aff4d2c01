/*
 * Feeds damaged SQL to the parser and checks that the result is consistent, whichever way the
 * parse goes. Both tests draw on one shared list of queries, damage a copy, and hand it to a
 * single check that compares the validity flag with the statements, parameters and error fields.
 * No damaged text has an expected result of its own, so either outcome passes as long as its
 * fields agree.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parse_helpers.hpp"

namespace {

// Valid queries covering every part of the grammar; cut short or with bytes
// changed they must give a parse or an error with a message, never a crash
// or a leak (the suite runs under AddressSanitizer too).
const std::vector<std::string>& valid_queries()
{
    static const std::vector<std::string> queries = {
        "SELECT x[1:3, 2], j['k'], ARRAY[1, 2.5] AS arr, f(a: 1, b: y) FROM ds AS d WHERE d.label = 'cat'",
        "SELECT a FROM t WHERE s BETWEEN 0.5 AND 1 GROUP BY v ACROSS SPACE UNGROUP BY SPLIT",
        "SELECT a FROM t ORDER BY s DESC LIMIT 10 OFFSET 5 SAMPLE BY w REPLACE FALSE LIMIT 10 PERCENT",
        "SELECT a FROM t UNION ALL SELECT b FROM u INTERSECT (SELECT c FROM v) ORDER BY b LIMIT 3",
        "SELECT * FROM a JOIN b ON a.x = b.x LEFT OUTER JOIN c AS k USING (id), (SELECT 1) s",
        "SELECT CASE WHEN a IS NOT NULL THEN -a*b ELSE 'it''s' END, NOT x IN (1, ?) FROM t",
        "SELECT DATE '2020-1-5', INTERVAL '5 days', 3 HOURS, EXTRACT(DAYS FROM d), CAST(a AS DECIMAL(5, 2))",
        "SELECT a FROM t EXPAND BY 1 2 OVERLAP TRUE AS win WITH HINT (fast, cache(1, 'x'))",
        "WITH w AS (SELECT 1) SELECT DISTINCT ON (a) a FROM w FOR UPDATE OF w NOWAIT",
        "CREATE TABLE IF NOT EXISTS t (a INT NOT NULL, b VARCHAR(3) NULL, PRIMARY KEY (a)); DROP TABLE t",
        "INSERT INTO t (a, b) VALUES (1, 'a'); UPDATE t SET a = a + 1 WHERE b || 'x' = 'ax'",
        "IMPORT FROM CSV FILE 'x' INTO s.t; COPY t TO 'y' WITH FORMAT bin; PREPARE p FROM 'SELECT 1'",
        "SELECT a -- comment\n FROM t WHERE b EXISTS (SELECT 2)",
    };
    return queries;
}

void expect_sound(const std::string& text)
{
    const auto outcome = hsql_test::parse(text);
    if (outcome.valid()) {
        // A valid parse must hold at least one statement, so the empty text of a zero-length cut
        // has to come back as an error.
        EXPECT_FALSE(outcome.result->statements.empty());
        EXPECT_EQ(outcome.result->error_message, nullptr);
    } else {
        EXPECT_NE(outcome.result->error_message, nullptr);
        // A failed parse must hand back nothing of what was read before the error, for example
        // when only the second of two statements is cut short.
        EXPECT_TRUE(outcome.result->statements.empty());
        EXPECT_TRUE(outcome.result->parameters.empty());
        EXPECT_GE(outcome.result->error_line, 0);
        EXPECT_GE(outcome.result->error_column, 0);
    }
}

TEST(damaged_text, every_truncation_parses_or_fails_cleanly)
{
    for (const auto& query : valid_queries()) {
        // The bound is inclusive: the cuts run from the empty text to the whole query.
        for (std::size_t length = 0; length <= query.size(); ++length) {
            SCOPED_TRACE(query.substr(0, length));
            expect_sound(query.substr(0, length));
        }
    }
}

// The replacement literal is split after \xff because a hex escape takes in every hex digit that
// follows, and the 0a would join it.
TEST(damaged_text, byte_changes_parse_or_fail_cleanly)
{
    // Bytes from every class the scanner tells apart, high bytes included.
    const std::string replacements = "'\"()[]:,;.?*-+/%^|=<>!{}#_\\ \t\n\r\x01\x7f\x80\xff"
                                     "0aZ9eE";
    // The fixed seed and plain modulo give the same texts on each run; the standard distributions
    // may differ between libraries.
    std::mt19937 random(20261219);
    for (const auto& query : valid_queries()) {
        for (int round = 0; round < 300; ++round) {
            std::string text = query;
            const int changes = 1 + static_cast<int>(random() % 3);
            for (int c = 0; c < changes; ++c) {
                const std::size_t at = random() % text.size();
                switch (random() % 4) {
                case 0: text[at] = replacements[random() % replacements.size()]; break;
                // The count may run past the end, where `erase` stops at the last byte.
                case 1: text.erase(at, 1 + random() % 4); break;
                case 2: text.insert(at, 1, replacements[random() % replacements.size()]); break;
                default: text[at] = static_cast<char>(random() % 256); break;
                }
                // The next change takes `random() % text.size()`, which would divide by zero on an
                // empty text.
                if (text.empty()) {
                    text = "S";
                }
            }
            SCOPED_TRACE(text);
            expect_sound(text);
        }
    }
}

} // namespace
