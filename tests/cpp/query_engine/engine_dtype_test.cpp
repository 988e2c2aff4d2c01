/*
 * Checks which nd dtype a DuckDB type becomes, and that the byte length kernel counts bytes rather
 * than characters. The dtype tests call engine_dtype directly, once with types that have an answer
 * and once with types that must throw. The kernel is reached only through SQL: a small adapter is
 * registered as a scalar function on an in-memory database, so DuckDB itself builds the vectors
 * the kernel has to read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "query_engine/engine_dtype.hpp"
#include "query_engine/type_mapping.hpp"

namespace {

using duckdb::LogicalType;

TEST(engine_dtype, maps_engine_types_by_id)
{
    struct dcase {
        LogicalType type;
        nd::dtype dtype;
    };
    // Several types share a dtype: DATE comes out as a plain int32, the times and timestamps as
    // int64, and DECIMAL as float64. The JSON type must give object where VARCHAR gives str.
    const dcase cases[] = {
        {LogicalType::BOOLEAN, nd::dtype::boolean},      {LogicalType::TINYINT, nd::dtype::int8},
        {LogicalType::SMALLINT, nd::dtype::int16},       {LogicalType::INTEGER, nd::dtype::int32},
        {LogicalType::DATE, nd::dtype::int32},           {LogicalType::BIGINT, nd::dtype::int64},
        {LogicalType::TIME, nd::dtype::int64},           {LogicalType::TIMESTAMP, nd::dtype::int64},
        {LogicalType::TIMESTAMP_S, nd::dtype::int64},    {LogicalType::TIMESTAMP_MS, nd::dtype::int64},
        {LogicalType::TIMESTAMP_NS, nd::dtype::int64},   {LogicalType::TIMESTAMP_TZ, nd::dtype::int64},
        {LogicalType::HUGEINT, nd::dtype::int64},        {LogicalType::FLOAT, nd::dtype::float32},
        {LogicalType::DOUBLE, nd::dtype::float64},       {LogicalType::DECIMAL(18, 3), nd::dtype::float64},
        {LogicalType::UUID, nd::dtype::str},             {LogicalType::VARCHAR, nd::dtype::str},
        {query_engine::json_logical_type(), nd::dtype::object},
        {LogicalType::BLOB, nd::dtype::bytes},           {LogicalType::UTINYINT, nd::dtype::uint8},
        {LogicalType::USMALLINT, nd::dtype::uint16},     {LogicalType::UINTEGER, nd::dtype::uint32},
        {LogicalType::UBIGINT, nd::dtype::uint64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.ToString());
        EXPECT_EQ(query_engine::engine_dtype(c.type), c.dtype);
    }
}

TEST(engine_dtype, refuses_types_without_a_dtype)
{
    for (const LogicalType& type : std::vector<LogicalType>{LogicalType::INTERVAL, LogicalType::UHUGEINT, LogicalType::LIST(LogicalType::INTEGER),
                             LogicalType::TIME_TZ}) {
        SCOPED_TRACE(type.ToString());
        // The message is checked as well as the type, hence a try block. An exception of another
        // type is not caught here and fails the test.
        try {
            query_engine::engine_dtype(type);
            FAIL() << "no exception";
        } catch (const duckdb::NotImplementedException& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported DuckDB type: " + type.ToString()), std::string::npos)
                << e.what();
        }
    }
}

void octets(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result)
{
    // The row count is passed apart from the vector, which does not carry its own length.
    query_engine::byte_length_kernel(args.data[0], args.size(), result);
}

TEST(byte_length_kernel, counts_bytes_not_characters)
{
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    con.CreateVectorizedFunction("octets", {LogicalType::VARCHAR}, LogicalType::BIGINT, octets);
    // The same adapter serves both names; only the declared argument type differs.
    con.CreateVectorizedFunction("blob_octets", {LogicalType::BLOB}, LogicalType::BIGINT, octets);
    struct bcase {
        std::string sql;
        std::string expected;
    };
    // The three accented letters take two bytes each in UTF-8, so the first case gives 6 and not
    // 3. An empty blob gives 0, while NULL stays NULL.
    const bcase cases[] = {
        {"SELECT octets('\u00e9\u00e8\u00ea')", "6"},
        {"SELECT blob_octets(''::BLOB)", "0"},
        {"SELECT blob_octets(NULL::BLOB)", "NULL"},
        {"SELECT octets(NULL)", "NULL"},
        // Flat vectors with NULLs, and a dictionary through the unified form.
        {"SELECT list(octets(s) ORDER BY i) FROM (VALUES (1, 'ab'), (2, NULL), (3, 'xyz')) t(i, s)", "[2, NULL, 3]"},
        {"SELECT list(octets(s) ORDER BY i) FROM (SELECT i, CASE WHEN i % 2 = 0 THEN 'aa' ELSE NULL END s FROM "
         "range(4) r(i))",
         "[2, NULL, 2, NULL]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto result = con.Query(c.sql);
        ASSERT_FALSE(result->HasError()) << result->GetError();
        EXPECT_EQ(result->GetValue(0, 0).ToString(), c.expected);
    }
}

} // namespace
