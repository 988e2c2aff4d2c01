// Engine results as columns and values: each cell of a plain engine query
// against the value written in the SQL text, the column types, and the
// refusal of types the bridge does not map.
#include <gtest/gtest.h>

#include <string>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/json_conversion.hpp"
#include "query_engine/results/result_conversion.hpp"

namespace {

// Runs small SQL queries in an in-memory DuckDB and checks what the bridge makes of the results,
// at three levels: single values through convert_value, column types through convert_column_type,
// and whole results through materialize_result. The fixture supplies either the first cell or the
// full result of a query. Types without a mapping must raise NotImplementedException at each of
// these levels.
class engine_values : public ::testing::Test {
protected:
    // A null path opens a database in memory. It is declared before the connection because members
    // are constructed in that order and the connection needs an open database.
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    // Returns the cell at column 0, row 0. A failed query does not throw by itself in DuckDB but
    // carries its error in the result, so the error is raised here, before a cell is read from it.
    duckdb::Value single(const std::string& sql)
    {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return result->GetValue(0, 0);
    }

    // Gives the whole result, for tests that need its column types or more than one cell, and
    // raises query errors as single does.
    std::unique_ptr<duckdb::MaterializedQueryResult> run(const std::string& sql)
    {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return result;
    }
};

// One query with what its first cell must convert to.
struct value_case {
    const char* sql;
    nd::dtype dtype;
    // The array's rank: 0 for scalars, 1 for lists and blobs.
    int ndim;
    // nd::to_json of the converted value; "null" for a NULL.
    const char* json;
    // When set, only the dtype and the null flag are compared; ndim and json are ignored. A NULL
    // list is thus still held to the dtype of its innermost element, int32 for INTEGER[][].
    bool is_null = false;
};

TEST_F(engine_values, each_engine_value_converts_to_the_value_written)
{
    // Some values sit where a detour would show: 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, and 18446744073709551615 is the largest uint64. Times become plain counts in
    // the unit of their type: one second is 1000000 as TIMESTAMP, 1000 as TIMESTAMP_MS and
    // 1000000000 as TIMESTAMP_NS, and a DATE counts days from 1970-01-01. A lone boolean keeps its
    // own dtype, but a list of them becomes uint8.
    const value_case cases[] = {
        {"SELECT 1", nd::dtype::int32, 0, "1"},
        {"SELECT 300::SMALLINT", nd::dtype::int16, 0, "300"},
        {"SELECT (-5)::TINYINT", nd::dtype::int8, 0, "-5"},
        {"SELECT 9007199254740993::BIGINT", nd::dtype::int64, 0, "9007199254740993"},
        {"SELECT 200::UTINYINT", nd::dtype::uint8, 0, "200"},
        {"SELECT 18446744073709551615::UBIGINT", nd::dtype::uint64, 0, "18446744073709551615"},
        {"SELECT 12::HUGEINT", nd::dtype::int64, 0, "12"},
        {"SELECT 1.5::FLOAT", nd::dtype::float32, 0, "1.5"},
        {"SELECT 2.25::DOUBLE", nd::dtype::float64, 0, "2.25"},
        {"SELECT 12.345::DECIMAL(10,3)", nd::dtype::float64, 0, "12.345"},
        {"SELECT true", nd::dtype::boolean, 0, "true"},
        {"SELECT DATE '1970-01-02'", nd::dtype::int32, 0, "1"},
        {"SELECT TIME '00:00:02'", nd::dtype::int64, 0, "2000000"},
        {"SELECT TIMESTAMP '1970-01-01 00:00:01'", nd::dtype::int64, 0, "1000000"},
        {"SELECT TIMESTAMP_S '1970-01-01 00:01:00'", nd::dtype::int64, 0, "60"},
        {"SELECT TIMESTAMP_MS '1970-01-01 00:00:01'", nd::dtype::int64, 0, "1000"},
        {"SELECT TIMESTAMP_NS '1970-01-01 00:00:01'", nd::dtype::int64, 0, "1000000000"},
        {"SELECT 'héllo'", nd::dtype::str, 0, "\"héllo\""},
        {"SELECT '0b1f2a3c-0000-4000-8000-000000000001'::UUID", nd::dtype::str, 0,
         "\"0b1f2a3c-0000-4000-8000-000000000001\""},
        {"SELECT [1, 2, 3]", nd::dtype::int32, 1, "[1,2,3]"},
        {"SELECT [true, false]", nd::dtype::uint8, 1, "[1,0]"},
        {"SELECT []::INTEGER[]", nd::dtype::int32, 1, "[]"},
        {"SELECT ['a', 'bc']", nd::dtype::str, 1, "[\"a\",\"bc\"]"},
        {"SELECT [1.5::DOUBLE, 2]", nd::dtype::float64, 1, "[1.5,2.0]"},
        // JSON items are objects, as the items of a sequence of dicts are.
        {R"(SELECT ['{"a": 1}'::JSON, '{"b": [2, "x"]}'::JSON])", nd::dtype::object, 1, R"([{"a":1},{"b":[2,"x"]}])"},
        // NULLs stay NULL: never 0, false or an empty text.
        {"SELECT NULL::INTEGER", nd::dtype::int32, 0, "null", true},
        {"SELECT NULL::BOOLEAN", nd::dtype::boolean, 0, "null", true},
        {"SELECT NULL::VARCHAR", nd::dtype::str, 0, "null", true},
        {"SELECT NULL::BLOB", nd::dtype::bytes, 0, "null", true},
        {"SELECT NULL::INTEGER[]", nd::dtype::int32, 0, "null", true},
        {"SELECT NULL::INTEGER[][]", nd::dtype::int32, 0, "null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto value = query_engine::convert_value(single(c.sql));
        EXPECT_EQ(value.dtype(), c.dtype);
        EXPECT_EQ(value.is_null_value(), c.is_null);
        if (!c.is_null) {
            EXPECT_EQ(static_cast<int>(value.ndim()), c.ndim);
            EXPECT_EQ(nd::to_json(value).dump(), c.json);
        }
    }
}

TEST_F(engine_values, lists_with_null_or_nested_elements_keep_every_element)
{
    // A NULL element stays a null element of the list's dtype.
    const auto with_null = query_engine::convert_value(single("SELECT [1, NULL, 3]"));
    // The length is asserted, not just expected, so that a short array ends the test before the
    // elements are indexed.
    ASSERT_EQ(with_null.shape()[0], 3);
    EXPECT_EQ(nd::to_json(with_null[0]).dump(), "1");
    EXPECT_TRUE(with_null[1].is_null_value());
    EXPECT_EQ(with_null[1].dtype(), nd::dtype::int32);
    EXPECT_EQ(nd::to_json(with_null[2]).dump(), "3");

    const auto json_with_null = query_engine::convert_value(single(R"(SELECT ['{"a": 1}'::JSON, NULL])"));
    ASSERT_EQ(json_with_null.shape()[0], 2);
    EXPECT_EQ(json_with_null[0].dtype(), nd::dtype::object);
    EXPECT_EQ(nd::to_json(json_with_null[0]).dump(), R"({"a":1})");
    EXPECT_TRUE(json_with_null[1].is_null_value());

    // The inner lists have 2 and 1 elements, so each must keep its own length, with no padding to
    // a common shape.
    const auto nested = query_engine::convert_value(single("SELECT [[1, 2], [3]]"));
    ASSERT_EQ(nested.shape()[0], 2);
    EXPECT_EQ(nd::to_json(nested[0]).dump(), "[1,2]");
    EXPECT_EQ(nd::to_json(nested[1]).dump(), "[3]");
    EXPECT_EQ(nested[0].dtype(), nd::dtype::int32);
}

TEST_F(engine_values, a_blob_converts_to_a_copy_of_its_bytes)
{
    // The SQL text spells three bytes: 0x00, 0xFF and the letter z. The leading zero shows that
    // the length does not come from a terminator. The engine value is a temporary that is gone
    // after this statement, so the bytes read below must belong to the converted value.
    const auto value = query_engine::convert_value(single("SELECT '\\x00\\xFFz'::BLOB"));
    EXPECT_EQ(value.dtype(), nd::dtype::bytes);
    const auto bytes = value.data();
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 'z');
}

TEST_F(engine_values, column_types_follow_the_engine_types)
{
    // Each text is looked for anywhere in the type's printed form, so a case names only the part
    // that matters. A nested list of BIGINT shows its innermost dtype, int64, whereas a list of
    // JSON must print as sequence[dict].
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT 1::INTEGER", "int32"},          {"SELECT true", "bool"},
        {"SELECT DATE '2020-01-01'", "int32"},   {"SELECT TIMESTAMPTZ '2020-01-01 00:00:00+00'", "int64"},
        {"SELECT 1.5::DECIMAL(4,2)", "float64"}, {"SELECT 'x'", "text (compression=null)"},
        {"SELECT '{}'::JSON", "dict"},           {"SELECT [1.5::FLOAT]", "float32"},
        {"SELECT [[1::BIGINT]]", "int64"},       {"SELECT ['{}'::JSON]", "sequence[dict]"},
    };
    for (const auto& [sql, text] : cases) {
        SCOPED_TRACE(sql);
        auto result = run(sql);
        const auto type = query_engine::convert_column_type(result->types[0]);
        EXPECT_NE(type.to_string().find(text), std::string::npos) << type.to_string();
    }
}

TEST_F(engine_values, unmapped_types_are_refused_by_their_type_name)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT INTERVAL 1 DAY", "Unsupported DuckDB type: INTERVAL"},
        {"SELECT {'a': 1}", "Unsupported DuckDB type: STRUCT"},
        {"SELECT MAP {'a': 1}", "Unsupported DuckDB type: MAP"},
        {"SELECT TIMETZ '01:02:03+00'", "Unsupported DuckDB type: TIME WITH TIME ZONE"},
    };
    for (const auto& [sql, text] : cases) {
        SCOPED_TRACE(sql);
        auto result = run(sql);
        // The column type and the value are converted separately, so each path has to refuse the
        // type itself. ADD_FAILURE marks the case as failed if no exception comes, and an
        // exception of another type is not caught here and fails the test.
        try {
            query_engine::convert_column_type(result->types[0]);
            ADD_FAILURE() << "the type was mapped";
        } catch (const duckdb::NotImplementedException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        try {
            query_engine::convert_value(result->GetValue(0, 0));
            ADD_FAILURE() << "the value was converted";
        } catch (const duckdb::NotImplementedException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // A list of an unmapped element type fails on its element.
    auto result = run("SELECT [INTERVAL 1 DAY]");
    EXPECT_THROW(query_engine::convert_value(result->GetValue(0, 0)), duckdb::NotImplementedException);
}

TEST_F(engine_values, a_result_materialises_every_row_and_names_every_column)
{
    // DuckDB hands out rows in chunks of 2048 by default, so 5000 rows fill two chunks and part of
    // a third. The CASE has no ELSE, which leaves t NULL in every odd row.
    auto result = run("SELECT range::INTEGER AS a, (range * 2)::BIGINT AS a, "
                      "CASE WHEN range % 2 = 0 THEN 'e' END AS t FROM range(5000)");
    const auto m = query_engine::materialize_result(*result);
    EXPECT_EQ(m->row_count, 5000);
    ASSERT_EQ(m->names.size(), 3u);
    // Both columns named a reach the dataset.
    EXPECT_EQ(m->names[0], "a");
    // The second a is renamed, since columns is looked up by name and two equal names could not
    // both be found there.
    EXPECT_EQ(m->names[1], "a_1");
    EXPECT_EQ(m->names[2], "t");
    const auto& a = m->columns.at("a");
    const auto& a1 = m->columns.at("a_1");
    const auto& t = m->columns.at("t");
    ASSERT_EQ(a.shape()[0], 5000);
    ASSERT_EQ(t.shape()[0], 5000);
    // Rows 2047 and 2048 lie on either side of the first chunk boundary and 4999 is the last row,
    // so a wrong offset between chunks would show. Both even and odd rows are present, to cover
    // the texts and the NULLs of t.
    for (std::int64_t r : {0, 1, 2047, 2048, 4999}) {
        SCOPED_TRACE(r);
        EXPECT_EQ(a[r].value<std::int32_t>(0), r);
        EXPECT_EQ(a1[r].value<std::int64_t>(0), 2 * r);
        if (r % 2 == 0) {
            EXPECT_EQ(nd::to_json(t[r]).dump(), "\"e\"");
        } else {
            EXPECT_TRUE(t[r].is_null_value());
        }
    }
    // Only the column that holds a NULL takes the nullable kind.
    EXPECT_FALSE(m->types[0].is_nullable());
    EXPECT_TRUE(m->types[2].is_nullable());
}

// With no rows the names are still listed but the columns map is empty, so code that reads a
// result must check row_count before it looks up a column by name.
TEST_F(engine_values, an_empty_result_keeps_its_columns_and_no_values)
{
    auto result = run("SELECT 1 AS a, 'x' AS b WHERE false");
    const auto m = query_engine::materialize_result(*result);
    EXPECT_EQ(m->row_count, 0);
    EXPECT_EQ(m->names.size(), 2u);
    EXPECT_TRUE(m->columns.empty());
}

TEST_F(engine_values, an_unmapped_column_fails_before_any_row_is_read)
{
    auto result = run("SELECT 1 AS a, INTERVAL 1 DAY AS b");
    // Column a alone would convert, but one unmapped column refuses the whole result: the caller
    // gets the exception and no partial columns.
    EXPECT_THROW(query_engine::materialize_result(*result), duckdb::NotImplementedException);
}

} // namespace
