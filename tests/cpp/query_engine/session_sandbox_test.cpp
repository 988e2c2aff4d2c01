// A bridge database reaches nothing outside the process: statements that
// would read or write files, attach databases, install or load extensions,
// or undo the settings are refused and leave no file behind, while what a
// session itself needs (schemas, the search path, views) still works.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "query_engine/session_settings.hpp"

namespace {

class session_sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_sandbox_XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        config_ = query_engine::make_session_config();
        db_ = std::make_unique<duckdb::DuckDB>(":memory:", config_.get());
        con_ = std::make_unique<duckdb::Connection>(*db_);
        query_engine::lock_down_session(*con_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string in_dir(const char* name) const { return (dir_ / name).string(); }

    std::unique_ptr<duckdb::MaterializedQueryResult> run(const std::string& sql) { return con_->Query(sql); }

    std::filesystem::path dir_;
    std::unique_ptr<duckdb::DBConfig> config_;
    std::unique_ptr<duckdb::DuckDB> db_;
    std::unique_ptr<duckdb::Connection> con_;
};

TEST_F(session_sandbox, statements_that_reach_outside_the_process_are_refused)
{
    const std::string refused[] = {
        "COPY (SELECT 42 AS x) TO '" + in_dir("out.csv") + "'",
        "COPY (SELECT 42 AS x) TO '" + in_dir("out.parquet") + "' (FORMAT parquet)",
        "SELECT * FROM read_csv('/etc/passwd')",
        "SELECT * FROM read_text('/etc/hostname')",
        "SELECT * FROM '/etc/passwd'",
        "INSTALL httpfs",
        "LOAD httpfs",
        "ATTACH '" + in_dir("other.db") + "' AS other",
        "EXPORT DATABASE '" + in_dir("export") + "'",
        "SELECT * FROM read_parquet('http://127.0.0.1:9/x.parquet')",
        "SET enable_external_access = true",
        "SET lock_configuration = false",
        "SET autoinstall_known_extensions = true",
        "SET threads = 8",
        "SET temp_directory = '" + in_dir("spill") + "'",
    };
    for (const auto& sql : refused) {
        SCOPED_TRACE(sql);
        auto result = run(sql);
        EXPECT_TRUE(result->HasError());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // The refused SETs changed nothing.
    auto threads = run("SELECT current_setting('threads')");
    ASSERT_FALSE(threads->HasError()) << threads->GetError();
    EXPECT_EQ(threads->GetValue(0, 0).ToString(), "1");
}

TEST_F(session_sandbox, what_a_session_needs_still_works_under_the_lock)
{
    for (const char* sql : {"CREATE SCHEMA IF NOT EXISTS \"s\"", "SET search_path TO \"s\"",
                            "CREATE OR REPLACE VIEW \"s\".\"t\" AS SELECT 7 AS x"}) {
        SCOPED_TRACE(sql);
        auto result = run(sql);
        EXPECT_FALSE(result->HasError()) << result->GetError();
    }
    auto result = run("SELECT x, json_extract('{\"a\": 3}', '$.a')::INTEGER, 'é' ILIKE 'É' FROM t");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->GetValue(0, 0).GetValue<std::int32_t>(), 7);
    EXPECT_EQ(result->GetValue(1, 0).GetValue<std::int32_t>(), 3);
}

} // namespace
