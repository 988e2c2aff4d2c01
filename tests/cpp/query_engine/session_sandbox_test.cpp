// A bridge database reaches nothing outside the process: statements that
// would read or write files, attach databases, install or load extensions,
// or undo the settings are refused and leave no file behind, while what a
// session itself needs (schemas, the search path, views) still works. A
// query's database holds no table function that could change the session,
// and a query's statements that would are refused before any of it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_function_catalog_entry.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/parsed_data/create_table_function_info.hpp"
#include "engine_fixture.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/query_session.hpp"
#include "query_engine/session/session_database.hpp"
#include "query_engine/session/session_settings.hpp"
#include "query_engine/session/spare_databases.hpp"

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
    EXPECT_EQ(threads->GetValue(0, 0).ToString(), std::to_string(query_engine::engine_threads().limit()));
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

std::set<std::string> table_functions(duckdb::Connection& connection)
{
    auto result =
        connection.Query("SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'table'");
    EXPECT_FALSE(result->HasError()) << result->GetError();
    std::set<std::string> names;
    for (duckdb::idx_t row = 0; !result->HasError() && row < result->RowCount(); ++row) {
        names.insert(result->GetValue(0, row).ToString());
    }
    return names;
}

TEST(session_catalog, a_query_database_holds_only_the_allowed_table_functions)
{
    // The engine's own list, from a database nobody restricted.
    duckdb::DuckDB plain(nullptr);
    duckdb::Connection plain_connection(plain);
    const auto everything = table_functions(plain_connection);
    for (const char* changer : {"enable_logging", "disable_logging", "truncate_duckdb_logs", "query", "query_table",
                                "checkpoint", "force_checkpoint", "duckdb_secrets", "read_csv", "glob"}) {
        EXPECT_TRUE(everything.count(changer)) << changer;
    }

    query_engine::session_database session;
    auto& connection = session.connection();
    const auto left = table_functions(connection);
    std::set<std::string> expected{"morvenic_scan"};
    for (const auto name : query_engine::allowed_table_functions()) {
        if (everything.count(std::string(name))) {
            expected.insert(std::string(name));
        }
    }
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(left.count("range") && left.count("duckdb_tables") && left.count("unnest"));

    // Every other table function is unknown to the query, in a FROM clause
    // and in CALL alike, and the database goes on answering.
    std::size_t refused = 0;
    for (const auto& name : everything) {
        if (left.count(name)) {
            continue;
        }
        SCOPED_TRACE(name);
        for (const auto& sql : {"SELECT * FROM " + name + "()", "CALL " + name + "()"}) {
            auto result = connection.Query(sql);
            ASSERT_TRUE(result->HasError());
            EXPECT_EQ(result->GetError().rfind("Catalog Error: Table Function with name", 0), 0u) << result->GetError();
        }
        ++refused;
    }
    EXPECT_GT(refused, 20u);
    // Every built-in view (the catalog listings, information_schema,
    // pg_catalog) still reads.
    auto views = connection.Query("SELECT schema_name, view_name FROM duckdb_views() WHERE internal");
    ASSERT_FALSE(views->HasError()) << views->GetError();
    EXPECT_GT(views->RowCount(), 30u);
    for (duckdb::idx_t row = 0; row < views->RowCount(); ++row) {
        const auto name = views->GetValue(0, row).ToString() + "." + views->GetValue(1, row).ToString();
        SCOPED_TRACE(name);
        auto read = connection.Query("SELECT count(*) FROM " + name);
        EXPECT_FALSE(read->HasError()) << read->GetError();
    }
    auto result = connection.Query("SELECT sum(range) FROM range(5)");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "10");
}

TEST(session_statements, statements_that_change_the_session_are_refused_before_anything_runs)
{
    query_engine::session_database session;
    auto& connection = session.connection();
    const std::pair<const char*, const char*> refused[] = {
        {"SET threads = 4", "SET"},           {"RESET threads", "SET"},
        {"SET search_path = 'main'", "SET"},  {"USE memory", "SET"},
        {"SET VARIABLE v = 1", "SET"},        {"PRAGMA enable_profiling", "PRAGMA"},
        {"PRAGMA threads = 4", "SET"},        {"CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v')", "CREATE SECRET"},
        {"DROP SECRET s", "DROP SECRET"},     {"ATTACH ':memory:' AS other", "ATTACH"},
        {"DETACH memory", "DETACH"},          {"INSTALL httpfs", "INSTALL and LOAD"},
        {"LOAD json", "INSTALL and LOAD"},    {"COPY (SELECT 1) TO 'x.csv'", "COPY"},
        {"EXPORT DATABASE 'x'", "EXPORT"},    {"EXPLAIN SET threads = 4", "SET"},
        {"SELECT 1; SET threads = 4", "SET"},
    };
    for (const auto& [sql, kind] : refused) {
        SCOPED_TRACE(sql);
        try {
            query_engine::refuse_session_changes(connection, sql);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            const std::string named = std::string(kind) + " statements are not allowed";
            EXPECT_EQ(text, "morvenic pg dialect query failed: " + named);
        }
    }
    // Through the query path: the statement before the refused one never
    // ran.
    query_engine_test::install_dataset_services();
    EXPECT_THROW(query_engine::execute_pg_query(connection, "CREATE TABLE early AS SELECT 1 AS x; SET threads = 4"),
                 std::runtime_error);
    auto early = connection.Query("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'early'");
    ASSERT_FALSE(early->HasError()) << early->GetError();
    EXPECT_EQ(early->GetValue(0, 0).ToString(), "0");
    auto threads = connection.Query("SELECT current_setting('threads')");
    ASSERT_FALSE(threads->HasError()) << threads->GetError();
    EXPECT_EQ(threads->GetValue(0, 0).ToString(), std::to_string(query_engine::engine_threads().limit()));

    for (const char* sql :
         {"SELECT 1", "WITH t AS (SELECT 1 AS x) SELECT x FROM t",
          "CREATE TABLE t AS SELECT 1 AS x; INSERT INTO t VALUES (2); SELECT sum(x) FROM t",
          "CREATE MACRO m(a) AS a + 1", "EXPLAIN SELECT 1", "CALL pragma_version()", "DROP TABLE IF EXISTS t"}) {
        SCOPED_TRACE(sql);
        EXPECT_NO_THROW(query_engine::refuse_session_changes(connection, sql));
    }
    try {
        query_engine::refuse_session_changes(connection, "SELEC 1");
        ADD_FAILURE() << "a syntax error passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("morvenic pg dialect query failed: Parser Error: ", 0), 0u) << e.what();
    }
}

// What a query's statement yields on `connection`: its error text, or its
// column types and every value, as text.
std::string outcome(duckdb::Connection& connection, const std::string& sql)
{
    auto result = connection.Query(sql);
    if (result->HasError()) {
        return "error: " + result->GetError();
    }
    std::string out;
    for (const auto& type : result->types) {
        out += type.ToString() + ";";
    }
    for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
        for (duckdb::idx_t column = 0; column < result->ColumnCount(); ++column) {
            const auto value = result->GetValue(column, row);
            out += "|" + (value.IsNull() ? std::string("NULL") : value.ToString());
        }
        out += "\n";
    }
    return out;
}

// `text` with each database's own spill directory (the engine's directory
// followed by the database's number) written as one name: every database
// spills to a directory of its own.
std::string without_spill_directory(std::string text)
{
    static const std::regex own("(morvenic-engine-[A-Za-z0-9]+/)[0-9]+");
    return std::regex_replace(text, own, "$1N");
}

TEST_F(session_sandbox, a_query_database_reads_every_setting_as_the_engines_own_defaults_give_it)
{
    // The fixture's database is sandboxed the same way and reads its
    // settings from the engine's own defaults, each time it needs one.
    query_engine::session_database session;
    auto& connection = session.connection();
    const std::string listing = "SELECT name, value, input_type, scope FROM duckdb_settings() ORDER BY name";
    const auto expected_listing = without_spill_directory(outcome(*con_, listing));
    ASSERT_EQ(expected_listing.rfind("error", 0), std::string::npos) << expected_listing;
    EXPECT_EQ(without_spill_directory(outcome(connection, listing)), expected_listing);

    auto names = con_->Query("SELECT name FROM duckdb_settings() ORDER BY name");
    ASSERT_FALSE(names->HasError()) << names->GetError();
    ASSERT_GT(names->RowCount(), 100u);
    for (duckdb::idx_t row = 0; row < names->RowCount(); ++row) {
        const auto name = names->GetValue(0, row).ToString();
        SCOPED_TRACE(name);
        // The value with its type: a setting read as text where the engine
        // keeps a number or a flag would show here.
        const auto sql = "SELECT typeof(current_setting('" + name + "')), current_setting('" + name + "')";
        EXPECT_EQ(without_spill_directory(outcome(connection, sql)), without_spill_directory(outcome(*con_, sql)));
    }

    // Statements whose meaning the settings decide: how identifiers are
    // cased, what `/` does, where NULLs sort, what a subquery of several
    // rows gives, which casts apply.
    const char* statements[] = {
        "SELECT 7 / 2, 7 // 2, -7 % 3",
        "SELECT \"Ab\" FROM (SELECT 1 AS \"Ab\")",
        "SELECT ab FROM (SELECT 1 AS Ab)",
        "SELECT x FROM (VALUES (2), (NULL), (1)) t(x) ORDER BY x",
        "SELECT x FROM (VALUES (2), (NULL), (1)) t(x) ORDER BY x DESC",
        "SELECT (SELECT range FROM range(2))",
        "SELECT [3, 1, 2][1], [3, 1, 2][-1], 'abc'[2]",
        "SELECT 'a' || NULL, concat('a', NULL), 'é' ILIKE 'É'",
        "SELECT list_transform([1, 2], x -> x + 1)",
        "SELECT '2020-01-31'::DATE + INTERVAL 1 MONTH, '1.5'::INTEGER",
        "SELECT 1::BIGINT + 1::UBIGINT, 2 ^ 3, 1e400",
        "SELECT * FROM range(3) ORDER BY ALL DESC",
        "SELECT 'x' = 'X', 'x' < 'Y', max('b' COLLATE nocase)",
        "SELECT sum(range)::HUGEINT, avg(range) FROM range(10)",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(without_spill_directory(outcome(connection, sql)), without_spill_directory(outcome(*con_, sql)));
    }
    // The lock holds the settings, and the sandbox refuses what it refused,
    // with the same errors.
    const std::string refused[] = {
        "SET GLOBAL integer_division = true",
        "SET preserve_identifier_case = false",
        "SET enable_external_access = true",
        "SET lock_configuration = false",
        "SET autoload_known_extensions = true",
        "SELECT * FROM '/etc/passwd'",
        "COPY (SELECT 42 AS x) TO '" + in_dir("out.csv") + "'",
        "ATTACH '" + in_dir("other.db") + "' AS other",
        "INSTALL httpfs",
        "LOAD httpfs",
    };
    for (const auto& sql : refused) {
        SCOPED_TRACE(sql);
        const auto got = outcome(connection, sql);
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
        EXPECT_EQ(got, outcome(*con_, sql));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    EXPECT_EQ(outcome(connection, "SELECT 7 / 2"), outcome(*con_, "SELECT 7 / 2"));
}

// Logs bound for a file the sandbox refuses are written while the database
// is destroyed, where the engine's failure cannot be caught. A query can no
// longer set that up (the function is gone from its catalog); here the
// engine's own function is put back into a session's catalog, and the
// statements that once ended the process run on it.
void send_logs_to(query_engine::session_database& session, const std::string& path)
{
    duckdb::DuckDB plain(nullptr);
    duckdb::Connection plain_connection(plain);
    plain_connection.BeginTransaction();
    auto& original = duckdb::Catalog::GetEntry<duckdb::TableFunctionCatalogEntry>(
        *plain_connection.context, SYSTEM_CATALOG, DEFAULT_SCHEMA, "enable_logging");
    duckdb::CreateTableFunctionInfo info(original.functions);
    plain_connection.Commit();

    auto& connection = session.connection();
    connection.BeginTransaction();
    duckdb::Catalog::GetSystemCatalog(*connection.context).CreateTableFunction(*connection.context, info);
    connection.Commit();
    auto call =
        connection.Query("CALL enable_logging(level := 'trace', storage := 'file', storage_path := '" + path + "')");
    ASSERT_FALSE(call->HasError()) << call->GetError();
    auto refused = connection.Query("SELECT 42");
    ASSERT_TRUE(refused->HasError());
    EXPECT_NE(refused->GetError().find("file system operations are disabled"), std::string::npos)
        << refused->GetError();
}

TEST_F(session_sandbox, a_database_whose_logs_cannot_be_written_is_dropped_without_ending_the_process)
{
    {
        query_engine::session_database here;
        send_logs_to(here, in_dir("logs_here"));
    }
    auto handed_back = query_engine::take_session_database();
    send_logs_to(handed_back, in_dir("logs_retired"));
    query_engine::retire_session_database(std::move(handed_back));
    // More databases through the helpers, so that the one handed back has
    // met its end before the test does.
    for (int k = 0; k < 12; ++k) {
        auto next = query_engine::take_session_database();
        auto result = next.connection().Query("SELECT 6 * 7");
        ASSERT_FALSE(result->HasError()) << result->GetError();
        EXPECT_EQ(result->GetValue(0, 0).ToString(), "42");
        query_engine::retire_session_database(std::move(next));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

} // namespace
