#include <duckdb.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

std::filesystem::path fresh_directory() {
    auto dir = std::filesystem::temp_directory_path() /
               ("morvenic-duckdb-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(duckdb_smoke, answers_a_constant_query) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto result = con.Query("SELECT 42 AS answer");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    ASSERT_EQ(result->RowCount(), 1u);
    EXPECT_EQ(result->GetValue(0, 0).GetValue<int32_t>(), 42);
}

TEST(duckdb_smoke, reads_back_a_parquet_file_it_wrote) {
    const auto dir = fresh_directory();
    const auto file = (dir / "numbers.parquet").string();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto written = con.Query("COPY (SELECT range AS i, range * 2.5 AS x, 'row ' || range AS s FROM range(1000)) TO '" +
                             file + "' (FORMAT PARQUET)");
    ASSERT_FALSE(written->HasError()) << written->GetError();
    auto result = con.Query("SELECT count(*), sum(i), max(x), min(s) FROM read_parquet('" + file + "')");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), 1000);
    EXPECT_EQ(result->GetValue(1, 0).GetValue<int64_t>(), 499500);
    EXPECT_DOUBLE_EQ(result->GetValue(2, 0).GetValue<double>(), 999 * 2.5);
    EXPECT_EQ(result->GetValue(3, 0).GetValue<std::string>(), "row 0");
    std::filesystem::remove_all(dir);
}

}  // namespace
