// Joins of two random tables run by our query language and by DuckDB, their
// results compared as multisets of rows: the order of joined rows is not
// fixed by our rules, so both results are sorted first, and each row holds
// both sides' ids, which tells every pair apart.
//
// Where our rules differ from SQL the SQL side spells ours out:
// - a NaN key equals no key, itself included;
// - an empty text is a missing value and a missing key joins nothing;
// - the missing side of an outer join reads as a missing value, and
//   arithmetic with a missing operand is missing, as SQL's NULL is; a text
//   of the missing side reads as empty (COALESCE on the SQL side).

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx_diff/random_table.hpp"
#include "sqx_diff/result_rows.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace sqx_diff {
namespace {

struct join_case {
    std::uint64_t seed;
    std::size_t left_rows;
    std::size_t right_rows;
};

void PrintTo(const join_case& c, std::ostream* os)
{
    *os << "seed " << c.seed << ", " << c.left_rows << " x " << c.right_rows << " rows";
}

struct key_form {
    const char* left;
    const char* right;
    // The SQL condition of our key equality.
    const char* oracle;
};

const key_form keys[] = {
    {"i64", "i64", "a.i64 = b.i64"},
    {"i32", "i32", "a.i32 = b.i32"},
    {"i32", "i64", "CAST(a.i32 AS BIGINT) = b.i64"},
    {"f32", "f32", "a.f32 = b.f32 AND NOT isnan(a.f32)"},
    {"f64", "f32", "a.f64 = CAST(b.f32 AS DOUBLE) AND NOT isnan(a.f64)"},
    // A text column without missing values: its empty texts are keys like any other.
    {"t", "t", "a.t = b.t"},
};

const char* const kinds[] = {"JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "FULL OUTER JOIN"};

// The projections of every join, ours and SQL's; the column names tell the
// reader of our rows each cell's kind (see result_rows.hpp).
const std::string projection_ours =
    "a.id AS lid, b.id AS rid, b.i32 AS r32, a.i64 + b.i64 AS s, a.i64 - b.i32 AS d, a.f64 - b.f32 AS d_f, "
    "b.t AS r_t";
const std::string projection_oracle =
    "a.id, b.id, b.i32, a.i64 + b.i64, a.i64 - CAST(b.i32 AS BIGINT), a.f64 - CAST(b.f32 AS DOUBLE), "
    "COALESCE(b.t, '')";
const std::vector<std::string> columns = {"lid", "rid", "r32", "s", "d", "d_f", "r_t"};

class join_differential : public ::testing::TestWithParam<join_case> {
protected:
    test_support::process_queues queues_;
};

std::string show(const std::vector<row>& rows, std::optional<std::size_t> at)
{
    if (!at.has_value() || *at >= rows.size()) {
        return "(no row)";
    }
    return render(rows[*at]);
}

void expect_same_rows(duckdb::Connection& connection, const std::string& ours, const std::string& oracle)
{
    SCOPED_TRACE(ours + "\n  oracle: " + oracle);
    auto expected_result = connection.Query(oracle);
    ASSERT_FALSE(expected_result->HasError()) << expected_result->GetError();
    std::vector<row> expected = rows_of(*expected_result);
    std::vector<row> actual;
    try {
        const auto view = test_support::await(sqx::query(ours, sqx::options{}, {}));
        actual = rows_of(*view, columns);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "our query failed: " << e.what();
        return;
    }
    sort_rows(expected);
    sort_rows(actual);
    const auto at = first_difference(actual, expected);
    EXPECT_FALSE(at.has_value()) << "first difference at sorted row " << *at << " of " << actual.size()
                                 << " (ours) and " << expected.size() << " (DuckDB): ours " << show(actual, at)
                                 << ", DuckDB " << show(expected, at);
}

TEST_P(join_differential, every_kind_on_every_key_joins_the_same_pairs)
{
    const join_case c = GetParam();
    const random_table left = make_random_table(c.seed, c.left_rows);
    const random_table right = make_random_table(c.seed + 500, c.right_rows);
    const std::string from_a = "\"" + write_dataset(left) + "\" AS a ";
    const std::string from_b = " \"" + write_dataset(right) + "\" AS b";
    duckdb::DuckDB db(nullptr);
    duckdb::Connection connection(db);
    write_duckdb_table(connection, left, "ta");
    write_duckdb_table(connection, right, "tb");

    for (const auto& key : keys) {
        for (const char* kind : kinds) {
            const std::string on = std::string(" ON a.") + key.left + " = b." + key.right;
            const std::string sql_kind = std::string(kind) == "FULL OUTER JOIN" ? "FULL JOIN" : kind;
            expect_same_rows(connection, "SELECT " + projection_ours + " FROM " + from_a + kind + from_b + on,
                             "SELECT " + projection_oracle + " FROM ta AS a " + sql_kind + " tb AS b ON " + key.oracle);
        }
        // A filter over both sides' columns of one name; a comparison with
        // a missing side selects nothing, as SQL's NULL does.
        const std::string on = std::string(" ON a.") + key.left + " = b." + key.right;
        expect_same_rows(connection,
                         "SELECT " + projection_ours + " FROM " + from_a + "FULL JOIN" + from_b + on +
                             " WHERE b.i64 > a.i64",
                         "SELECT " + projection_oracle + " FROM ta AS a FULL JOIN tb AS b ON " + key.oracle +
                             " WHERE b.i64 > a.i64");
    }
    // A CROSS JOIN pairs every row with every row; its condition is written
    // but joins nothing. Every pair of a large product would only repeat the
    // small ones.
    if (c.left_rows * c.right_rows <= 100000) {
        expect_same_rows(connection,
                         "SELECT " + projection_ours + " FROM " + from_a + "CROSS JOIN" + from_b + " ON a.id = b.id",
                         "SELECT " + projection_oracle + " FROM ta AS a CROSS JOIN tb AS b");
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, join_differential,
                         ::testing::Values(join_case{31, 0, 0}, join_case{32, 0, 7}, join_case{33, 7, 0},
                                           join_case{34, 1, 1}, join_case{35, 1, 300}, join_case{36, 300, 1},
                                           join_case{37, 64, 65}, join_case{38, 200, 150}, join_case{39, 2000, 3000},
                                           join_case{40, 3001, 1500}),
                         [](const ::testing::TestParamInfo<join_case>& info) {
                             return "seed_" + std::to_string(info.param.seed) + "_rows_" +
                                    std::to_string(info.param.left_rows) + "_" + std::to_string(info.param.right_rows);
                         });

} // namespace
} // namespace sqx_diff
