/*
 * Runs translated text through an in-memory DuckDB by way of its C API. The `engine` class owns
 * the database and connection and turns results and failures into plain strings that the tests
 * compare. One test only parses, so the tables and functions named in the golden texts need not
 * exist. The other first creates macros and a table with untranslated setup statements, then
 * translates each query, runs it and compares the joined first column. Each test builds its own
 * engine, so no tables or macros carry over.
 */
#include <duckdb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "golden_cases.hpp"
#include "query_engine/translate/pg_translate.hpp"

// The embedded engine as the judge of the translation's output: every golden
// output must parse, and a table of queries must give, over a small native
// table, the values PostgreSQL gives for the original text.
namespace {

using query_engine::translate_pg_query;
using query_engine_test::golden_families;

class engine {
public:
    engine()
    {
        // A null path opens a database held in memory. The checks are EXPECT rather than ASSERT
        // because GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_EQ(duckdb_open(nullptr, &database_), DuckDBSuccess);
        EXPECT_EQ(duckdb_connect(database_, &connection_), DuckDBSuccess);
    }
    // A copy would hold the same two handles, and both destructors would then disconnect and close
    // them.
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    ~engine()
    {
        // The connection goes first, since it was opened on the database that is closed next.
        duckdb_disconnect(&connection_);
        duckdb_close(&database_);
    }

    // The parser's error, or empty when the text parses.
    std::string parse_error(const std::string& sql)
    {
        duckdb_extracted_statements statements = nullptr;
        // Extraction parses the text without binding names, so a missing table or function is no
        // error here. A count of zero means that no statement came out.
        const idx_t count = duckdb_extract_statements(connection_, sql.c_str(), &statements);
        std::string error;
        if (count == 0) {
            const char* text = duckdb_extract_statements_error(statements);
            // The message belongs to `statements`, so it is copied into `error` before the destroy
            // below. A zero count without a message still gives a non-empty string, because
            // callers read an empty one as success.
            error = text == nullptr ? "no statement" : text;
        }
        // The handle must be destroyed after a failed extraction too, as it then carries the
        // error.
        duckdb_destroy_extracted(&statements);
        return error;
    }

    // The first column of every row, joined by "|", or "error: " and the
    // engine's message.
    std::string run(const std::string& sql)
    {
        duckdb_result result;
        if (duckdb_query(connection_, sql.c_str(), &result) != DuckDBSuccess) {
            // The message lives inside `result`, so it is copied before the result is destroyed. A
            // failed query needs that destroy as well.
            std::string error = std::string("error: ") + duckdb_result_error(&result);
            duckdb_destroy_result(&result);
            return error;
        }
        std::string out;
        const idx_t rows = duckdb_row_count(&result);
        for (idx_t row = 0; row < rows; ++row) {
            if (row > 0) {
                out += '|';
            }
            // The engine returns a null pointer for SQL NULL, shown as the text NULL. Otherwise
            // the string is allocated for the caller, who must release it with duckdb_free once it
            // has been appended.
            char* value = duckdb_value_varchar(&result, 0, row);
            out += value == nullptr ? "NULL" : value;
            duckdb_free(value);
        }
        duckdb_destroy_result(&result);
        return out;
    }

private:
    duckdb_database database_ = nullptr;
    duckdb_connection connection_ = nullptr;
};

TEST(engine_check, every_golden_output_parses)
{
    // Inputs that are broken as written stay broken, and forms the
    // translation leaves alone keep their `<#>`: the engine's parser must
    // reject them rather than read something else into them.
    const std::set<std::string> broken = {
        "SELECT jsonb_object_keys(doc FROM t",
        "SELECT (a + b) <#> $1, f(x) <#> $1 FROM t",
        "SELECT b <#> morvenic_bm25_query('x') FROM t",
        "SELECT (a, b, c)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2) AS s FROM t",
        "SELECT (a, b)::morvenic_hybrid_record <#> morvenic_hybrid_record($1, $2, 0.5) AS s FROM t",
        "SELECT (a, b) <#> morvenic_hybrid_record_weighted($1, $2) AS s FROM t",
        "SELECT (a, b) <#> morvenic_hybrid_record(, 'x') AS s FROM t",
        "SELECT 1 /* open",
    };
    engine db;
    for (const auto& family : golden_families()) {
        for (const auto& c : family.cases) {
            SCOPED_TRACE(c.input);
            // The text parsed is a fresh translation, not `c.expected`, so this check holds
            // independently of the golden comparison.
            const std::string error = db.parse_error(translate_pg_query(c.input));
            // Lookup is by exact input text: a golden input reworded in its table must be reworded
            // in `broken` too, or it will be expected to parse.
            if (broken.count(c.input) != 0) {
                EXPECT_FALSE(error.empty());
            } else {
                EXPECT_EQ(error, "");
            }
        }
    }
}

TEST(engine_check, translated_queries_give_postgresql_results)
{
    engine db;
    // Stand-ins for the bridge's own scalar functions, made of the engine's
    // list functions, so that the translated text can bind and run here.
    for (const char* setup : {
             "CREATE MACRO cosine_similarity(a, b) AS list_cosine_similarity(a, b)",
             "CREATE MACRO bm25_similarity(d, q) AS CAST(contains(lower(d), lower(q)) AS FLOAT)",
             "CREATE MACRO morvenic_contains(a, b) AS list_has_all(a, b)",
             "CREATE TABLE v AS SELECT * FROM (VALUES "
             "(1, [1.0, 0.0]::FLOAT[], 'red shoes', ['a', 'b', 'c'], [1, 2, 3], 5, 3, 4, "
             "'{\"a\": {\"b\": \"x\"}, \"n\": \"41\"}'::JSON, DATE '2024-01-07', "
             "TIMESTAMP '2024-01-07 10:00:00', TIMESTAMP '2024-01-07 10:00:02', 'Abba'), "
             "(2, [0.0, 1.0]::FLOAT[], 'blue hat', ['a'], [2], 6, 1, 2, "
             "'[1, 2]'::JSON, DATE '2024-01-08', "
             "TIMESTAMP '2024-01-07 10:00:00', TIMESTAMP '2024-01-07 10:00:01.5', 'cab'), "
             "(3, [0.9, 0.1]::FLOAT[], 'red hat', ['b', 'a'], [1], 7, 2, 100, "
             "'{\"n\": \"1\"}'::JSON, DATE '2024-12-31', "
             "TIMESTAMP '2024-01-07 10:00:00', TIMESTAMP '2024-01-07 10:01:00', 'xyz')) "
             "AS v(id, emb, body, tags, ids, a, b, c, doc, d, t0, t1, name)",
         }) {
        // With position 0, rfind tests only for the prefix. The assertion stops at the first
        // failed setup statement, since the queries below depend on the macros and the table.
        ASSERT_NE(db.run(setup).rfind("error: ", 0), 0u) << setup;
    }
    // `expected` is in the form `run` returns, so three rows read like 2|3|0.
    struct row {
        std::string pg;
        std::string expected;
    };
    // Expected values follow from the three rows of `v`. DIV(a + b, c) is 8/4, 7/2 and 9/100, cut
    // to 2, 3 and 0, and -7.5 by 2 gives -3, which pins rounding toward zero. 2024-01-07 is a
    // Sunday, hence day 0, and 2024 is a leap year, hence day 366. Row 3 spans 60 seconds, so its
    // epoch times 60 is 3600. Two zero weights must give NULL rather than a division error.
    const row rows[] = {
        {"SELECT id FROM v ORDER BY emb <#> [0.0, 1.0] LIMIT 1", "2"},
        {"SELECT id FROM v ORDER BY emb <#> '[1.0, 0.0]'::vector LIMIT 2", "1|3"},
        {"SELECT id FROM v ORDER BY emb::vector <#> [0.0, 1.0] LIMIT 1", "2"},
        {"SELECT id, emb <#> '{0.0,1.0}' AS s FROM v ORDER BY s LIMIT 1", "2"},
        {"SELECT id FROM v ORDER BY (emb, body)::morvenic_hybrid_record <#> "
         "morvenic_hybrid_record([1.0, 0.0], 'red shoes') LIMIT 1",
         "1"},
        {"SELECT id, (emb, body) <#> morvenic_hybrid_record([0.0, 1.0], 'blue', 0.5, 0.5) AS score FROM v "
         "ORDER BY score LIMIT 1",
         "2"},
        {"SELECT (emb, body) <#> morvenic_hybrid_record([0.0, 1.0], 'blue', 0, 0) FROM v ORDER BY id LIMIT 1", "NULL"},
        {"SELECT count(*) FROM v WHERE tags @> '{a,b}'", "2"},
        {"SELECT count(*) FROM v WHERE ids @> '{1}'", "2"},
        {"SELECT count(*) FROM v WHERE body IN ('red shoes', 'red hat')", "2"},
        {"SELECT doc->'a'->>'b' FROM v WHERE id = 1", "x"},
        {"SELECT doc->>'n'::INTEGER + 1 FROM v WHERE id = 1", "42"},
        {"SELECT jsonb_typeof(doc) FROM v ORDER BY id", "object|array|object"},
        {"SELECT EXTRACT(DOW FROM d) FROM v ORDER BY id", "0|1|2"},
        {"SELECT EXTRACT(DOY FROM d) FROM v ORDER BY id", "7|8|366"},
        {"SELECT EXTRACT(SECOND FROM t1) FROM v ORDER BY id", "2.0|1.5|0.0"},
        {"SELECT EXTRACT(EPOCH FROM (t1 - t0)) * 1000 FROM v ORDER BY id", "2000|1500|60000"},
        {"SELECT EXTRACT(EPOCH FROM (t1 - t0)) * 60 FROM v WHERE id = 3", "3600"},
        {"SELECT DIV(a + b, c) FROM v ORDER BY id", "2|3|0"},
        {"SELECT CAST(DIV(x, 2) AS INTEGER) FROM (VALUES (7.5), (-7.5), (-7)) AS w(x)", "3|-3|-3"},
        {"SELECT name FROM v WHERE name ~* '^ab' OR name ~ 'y'", "Abba|xyz"},
        {"SELECT count(*) FROM v WHERE name !~ 'b'", "1"},
        {"SELECT count(*) FROM v WHERE a = 5 AND b BETWEEN 2 AND 3 OR c = 100", "2"},
        {"SELECT (a + b)::double precision / 2 FROM v WHERE id = 1", "4.0"},
        {"SELECT regexp_substr(name, 'b+') FROM v WHERE id = 1", "bb"},
        {"SELECT 'v'::regclass", "v"},
        {"SELECT 'a ~ ''b'' <#> c' || name FROM v WHERE id = 2", "a ~ 'b' <#> ccab"},
        {"SELECT id -- the user's pick\nFROM v ORDER BY emb <#> [0.0, 1.0] LIMIT 1", "2"},
        {"SELECT count(*) FROM v WHERE body = 'red shoes' AND name IN ('Abba', 'where x')", "1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pg);
        const std::string sql = translate_pg_query(r.pg);
        SCOPED_TRACE(sql);
        // A query the engine rejects comes back as "error: " with the message, so it fails this
        // comparison and shows the reason.
        EXPECT_EQ(db.run(sql), r.expected);
    }
}

} // namespace
