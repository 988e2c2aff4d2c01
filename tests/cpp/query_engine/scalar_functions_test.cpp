// The bridge's scalar functions, called through SQL in an engine database
// where they are registered, against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "query_engine/functions/scalar_functions.hpp"

namespace {

// Runs the similarity, distance, byte-length and containment functions through SQL and compares
// the results with constants. Each test gets a fresh in-memory database, and SetUp registers the
// functions on its connection before the test body sends a query. Tables of cases go through
// single, which turns an engine error into an exception, while error_of serves a query that is
// meant to fail. Two tests also read whole columns, for NULL rows and for rows past one vector.
class scalar_functions : public ::testing::Test {
protected:
    void SetUp() override { query_engine::register_scalar_functions(con); }

    // Reads column 0 of row 0, so the query must give at least one row. It throws because gtest's
    // ASSERT macros need a function returning void; gtest reports the exception as a failure of
    // the running test.
    duckdb::Value single(const std::string& sql)
    {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return result->GetValue(0, 0);
    }

    // A query that succeeds gives an empty string, so a search for a word in it finds nothing and
    // the caller's check fails.
    std::string error_of(const std::string& sql)
    {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : std::string();
    }

    // con is built from db, so db must be declared first.
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

struct number_case {
    const char* sql;
    double expected;
};

TEST_F(scalar_functions, similarity_functions_give_the_hand_computed_values)
{
    const number_case cases[] = {
        // "cat" occurs twice in the document: 2.2 * 2 / 3.2; "dog" adds nothing.
        {"SELECT bm25_similarity('The cat, the CAT!', 'cat dog')", 1.375},
        // A repeated query token counts once per repetition: 2 * 2.2 / 2.2.
        {"SELECT bm25_similarity('cat', 'cat cat')", 2.0},
        // Punctuation alone has no token: 0, not NULL.
        {"SELECT bm25_similarity('cat', '?!,')", 0.0},
        {"SELECT bm25_similarity('', 'cat')", 0.0},
        // Multi-byte characters separate tokens: "caf" and "x".
        {"SELECT bm25_similarity('café x', 'caf')", 1.0},
        {"SELECT l2_distance([0, 0], [3, 4])", 5.0},
        {"SELECT l2_distance([1.5, 2], [1.5, 2])", 0.0},
        {"SELECT cosine_similarity([1, 0], [0, 0])", 0.0},
        {"SELECT cosine_similarity([1, 0], [2, 0])", 1.0},
        {"SELECT cosine_similarity([1, 0], [-1, 0])", -1.0},
        // Only the first min(|a|, |b|) elements count.
        {"SELECT cosine_similarity([1, 2, 3], [1, 2])", 1.0},
        {"SELECT l2_distance([1, 2, 30], [1, 2])", 0.0},
        {"SELECT cosine_similarity([]::FLOAT[], [1])", 0.0},
        {"SELECT cosine_similarity([3, 4], [4, 3])", 24.0 / 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto value = single(c.sql);
        // The type is checked before the value, since GetValue would convert another numeric type
        // and hide a changed return type.
        ASSERT_EQ(value.type().id(), duckdb::LogicalTypeId::FLOAT);
        EXPECT_NEAR(value.GetValue<float>(), c.expected, 1e-6);
    }
}

TEST_F(scalar_functions, byte_lengths_count_bytes_not_characters)
{
    const number_case cases[] = {
        {"SELECT octet_length('é')", 2},
        {"SELECT octet_length('ééé')", 6},
        {"SELECT length('\\x01\\x02\\x03'::BLOB)", 3},
        {"SELECT length(''::BLOB)", 0},
        // The engine's own overload for text still counts characters.
        {"SELECT length('ééé')", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(single(c.sql).GetValue<std::int64_t>(), c.expected);
    }
}

TEST_F(scalar_functions, a_null_argument_gives_null_in_every_row_it_is_in)
{
    // The casts give the NULL a type; for length it picks the BLOB form over the one for text.
    for (const char* sql :
         {"SELECT bm25_similarity(NULL, 'cat')", "SELECT cosine_similarity(NULL, [1])", "SELECT l2_distance([1], NULL)",
          "SELECT octet_length(NULL::VARCHAR)", "SELECT length(NULL::BLOB)"}) {
        SCOPED_TRACE(sql);
        EXPECT_TRUE(single(sql).IsNull());
    }
    // Over a column, only the NULL rows are NULL.
    auto result = con.Query("SELECT l2_distance(v, [0, 0]) FROM (VALUES ([3, 4]), (NULL), ([0, 1])) t(v)");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_FLOAT_EQ(result->GetValue(0, 0).GetValue<float>(), 5.0f);
    EXPECT_TRUE(result->GetValue(0, 1).IsNull());
    EXPECT_FLOAT_EQ(result->GetValue(0, 2).GetValue<float>(), 1.0f);
}

TEST_F(scalar_functions, similarities_over_many_rows_read_each_rows_own_list)
{
    // More rows than one vector holds, with lists of different lengths.
    auto result = con.Query("SELECT i, l2_distance([i::FLOAT, 0, 0], list_value(0, i::FLOAT)) "
                            "FROM range(3000) t(i) ORDER BY i");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    ASSERT_EQ(result->RowCount(), 3000u);
    // Rows 2047 and 2048 lie on the two sides of the engine's default vector size, 2048. The left
    // lists have three elements and the right ones two, so a row's elements start at different
    // offsets on each side. Only the first two count: [r, 0] against [0, r] gives sqrt(2) * r.
    for (duckdb::idx_t r : {0, 1, 2047, 2048, 2999}) {
        SCOPED_TRACE(r);
        const double i = static_cast<double>(r);
        // The tolerance grows with i, as the spacing of floats does; the added 1 keeps it above
        // zero in row 0.
        EXPECT_NEAR(result->GetValue(1, r).GetValue<float>(), std::sqrt(2.0) * i, 1e-3 * (1 + i));
    }
}

struct contains_case {
    const char* sql;
    bool expected;
};

TEST_F(scalar_functions, containment_tests_lists_by_element_and_json_by_document)
{
    const contains_case cases[] = {
        {"SELECT morvenic_contains(['a', 'b', 'c'], ['a', 'b'])", true},
        {"SELECT morvenic_contains(['a', 'b', 'c'], ['a', 'd'])", false},
        {"SELECT morvenic_contains([1, 2, 3], [3])", true},
        {"SELECT morvenic_contains([1, 2, 3], []::INTEGER[])", true},
        {"SELECT morvenic_contains('{\"a\": 1, \"b\": 2}'::JSON, '{\"a\": 1}')", true},
        {"SELECT morvenic_contains('{\"a\": 1, \"b\": 2}'::JSON, '{\"a\": 2}')", false},
        {"SELECT morvenic_contains('{\"tags\": [\"x\", \"y\"]}'::JSON, '{\"tags\": [\"y\"]}')", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(single(c.sql).GetValue<bool>(), c.expected);
    }
    // Integers are neither lists nor JSON, so the query must fail with a message that names the
    // function.
    EXPECT_NE(error_of("SELECT morvenic_contains(1, 2)").find("morvenic_contains"), std::string::npos);
}

} // namespace
