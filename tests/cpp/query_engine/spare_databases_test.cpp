// The databases made ahead of the queries: every query gets a fresh, locked
// database of its own, however many run at once and however quickly they
// follow each other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/session/engine_memory.hpp"
#include "query_engine/session/engine_threads.hpp"
#include "query_engine/session/query_session.hpp"
#include "query_engine/session/run_query.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "sqx/memory_column.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

std::string single_value(duckdb::Connection& connection, const std::string& sql)
{
    auto result = connection.Query(sql);
    if (result->HasError()) {
        return "error: " + result->GetError();
    }
    return result->GetValue(0, 0).ToString();
}

bool refused(duckdb::Connection& connection, const std::string& sql)
{
    return connection.Query(sql)->HasError();
}

// Polls until the pool holds its target, failing after a bound.
void wait_for_full_pool()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (query_engine::ready_spare_count() < query_engine::spare_database_target) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pool was never refilled";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The counts once the pool is full and they have stayed the same for a
// while: the resets handed back before have ended.
query_engine::spare_database_counts settled_usage()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto last = query_engine::spare_database_usage();
    for (int quiet = 0; quiet < 20;) {
        EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the pool never settled";
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = query_engine::spare_database_usage();
        const bool same = now.reused == last.reused && now.taken_ready == last.taken_ready &&
                          query_engine::ready_spare_count() >= query_engine::spare_database_target;
        quiet = same ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

std::shared_ptr<heimdall::dataset_view> numbers_view(std::int64_t count)
{
    icm::vector<std::int64_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{count}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// The ids 0 to count - 1, whose rows from `failing_from` on cannot be read
// while `failing` is set: a scan reads the first blocks and fails on a later
// one, midway through the query.
class failing_ids final : public test_columns::memory_column {
public:
    failing_ids(std::int64_t count, std::int64_t failing_from)
        : memory_column("id", ids_to(count),
                        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})))
        , failing_from_(failing_from)
    {
    }

    std::atomic<bool> failing{true};
    // The reads answered while `failing` was set.
    std::atomic<int> answered_while_failing{0};

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        if (failing.load() && end > failing_from_) {
            return async::make_error_promise<nd::array>(std::make_exception_ptr(std::runtime_error("rows unreadable")));
        }
        if (failing.load()) {
            ++answered_while_failing;
        }
        return memory_column::request_range(start, end, options, std::move(allocator));
    }

private:
    static nd::array ids_to(std::int64_t count)
    {
        icm::vector<std::int64_t> ids(static_cast<std::size_t>(count));
        std::iota(ids.begin(), ids.end(), 0);
        return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{count});
    }

    const std::int64_t failing_from_;
};

std::uint64_t handed_out(const query_engine::spare_database_counts& c)
{
    return c.taken_ready + c.taken_when_made + c.made_by_query;
}

std::string with_table(std::string sql, const std::string& table)
{
    for (auto at = sql.find("{t}"); at != std::string::npos; at = sql.find("{t}")) {
        sql.replace(at, 3, table);
    }
    return sql;
}

// The ids 0 to count - 1 in a Parquet file written by DuckDB, and DuckDB's
// own answers over it, as "[n]|[s]" for a query of two columns.
class parquet_numbers {
public:
    explicit parquet_numbers(std::int64_t count)
        : path_(std::filesystem::temp_directory_path() / ("spare_databases_" + std::to_string(::getpid()) + ".parquet"))
    {
        auto written = connection_.Query("COPY (SELECT range AS id FROM range(" + std::to_string(count) + ")) TO '" +
                                         path_.string() + "' (FORMAT PARQUET)");
        EXPECT_FALSE(written->HasError()) << written->GetError();
    }
    ~parquet_numbers() { std::filesystem::remove(path_); }

    std::string answer(const std::string& sql) const
    {
        auto result = connection_.Query(with_table(sql, "read_parquet('" + path_.string() + "')"));
        if (result->HasError()) {
            return "error: " + result->GetError();
        }
        return "[" + result->GetValue(0, 0).ToString() + "]|[" + result->GetValue(1, 0).ToString() + "]";
    }

private:
    std::filesystem::path path_;
    duckdb::DuckDB db_{nullptr};
    mutable duckdb::Connection connection_{db_};
};

class spare_databases : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }
};

TEST_F(spare_databases, every_taken_database_is_fresh_locked_and_never_seen_before)
{
    // More takes than spares: the first ones come from the pool, the rest
    // are made on the spot or by the refill; all must look the same. The
    // pool fills once a first database has been asked for.
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    std::vector<query_engine::session_database> held;
    std::set<const duckdb::DatabaseInstance*> seen;
    for (std::size_t k = 0; k < 2 * query_engine::spare_database_target + 1; ++k) {
        SCOPED_TRACE(k);
        auto taken = query_engine::take_session_database();
        auto& connection = taken.connection();
        EXPECT_TRUE(seen.insert(taken.database().instance.get()).second);
        EXPECT_EQ(single_value(connection, "SELECT count(*) FROM duckdb_tables()"), "0");
        // A database an earlier query used may keep that query's input view
        // for the next one, but with no source behind it the view reads
        // nothing of that query's rows.
        const auto* kept = taken.kept_input_view();
        EXPECT_EQ(single_value(connection, "SELECT count(*) FROM duckdb_views() WHERE NOT internal"), kept ? "1" : "0");
        if (kept) {
            EXPECT_TRUE(refused(connection, "SELECT * FROM \"" + kept->name + "\""));
        }
        // As many threads as the engine budget holds, whatever a query asks.
        EXPECT_EQ(single_value(connection, "SELECT current_setting('threads')"),
                  std::to_string(query_engine::engine_threads().limit()));
        EXPECT_EQ(single_value(connection, "SELECT l2_distance([0, 0], [3, 4])"), "5.0");
        EXPECT_TRUE(refused(connection, "SET threads = 4"));
        EXPECT_TRUE(refused(connection, "SET enable_external_access = true"));
        // What this query leaves behind must reach no later one.
        EXPECT_FALSE(refused(connection, "CREATE TABLE leftover AS SELECT 1 AS x"));
        EXPECT_FALSE(refused(connection, "CREATE MACRO leftover_macro(a) AS a + 1"));
        held.push_back(std::move(taken));
    }
    for (auto& spent : held) {
        query_engine::retire_session_database(std::move(spent));
    }
    held.clear();
    wait_for_full_pool();
    for (std::size_t k = 0; k < query_engine::spare_database_target + 1; ++k) {
        SCOPED_TRACE(k);
        auto taken = query_engine::take_session_database();
        EXPECT_EQ(single_value(taken.connection(), "SELECT count(*) FROM duckdb_tables()"), "0");
        EXPECT_TRUE(refused(taken.connection(), "SELECT leftover_macro(1)"));
        query_engine::retire_session_database(std::move(taken));
    }
}

TEST_F(spare_databases, a_moved_database_keeps_working_and_the_moved_from_one_is_empty)
{
    auto first = query_engine::take_session_database();
    const auto* instance = first.database().instance.get();
    query_engine::session_database second = std::move(first);
    EXPECT_EQ(second.database().instance.get(), instance);
    EXPECT_EQ(single_value(second.connection(), "SELECT 40 + 2"), "42");
    query_engine::retire_session_database(std::move(first));
    query_engine::retire_session_database(std::move(second));
}

TEST_F(spare_databases, concurrent_queries_each_see_their_own_data_and_nothing_left_by_others)
{
    // Queries from many threads at once drain the pool faster than it is
    // refilled, so spares and databases made on the spot serve side by side.
    constexpr int threads = 8;
    constexpr int queries_each = 12;
    const auto before = query_engine::spare_database_usage();
    std::vector<std::thread> running;
    std::vector<std::string> failures(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([t, &failures] {
            for (int q = 0; q < queries_each; ++q) {
                const std::int64_t count = 10 + t * queries_each + q;
                const auto view = numbers_view(count);
                // A table of this query only; a fresh database has none, so
                // the count of tables is 1 in every query.
                const auto sql = "CREATE TABLE mine_" + std::to_string(t) +
                                 " AS SELECT 1; SELECT count(*) AS n, sum(id) AS s, "
                                 "(SELECT count(*) FROM duckdb_tables()) AS tables FROM morvenic";
                try {
                    const auto result = await(query_engine::run_query(view, sql, "morvenic"));
                    const auto expected =
                        "[" + std::to_string(count) + "]|[" + std::to_string(count * (count - 1) / 2) + "]|[1]";
                    const auto got =
                        column_json(*result, 0) + "|" + column_json(*result, 1) + "|" + column_json(*result, 2);
                    if (got != expected) {
                        failures[t] += "query " + std::to_string(q) + ": " + got + " != " + expected + "\n";
                    }
                } catch (const std::exception& e) {
                    failures[t] += "query " + std::to_string(q) + " failed: " + e.what() + "\n";
                }
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    // Every query got exactly one database, however it was obtained.
    const auto after = query_engine::spare_database_usage();
    EXPECT_EQ(handed_out(after) - handed_out(before), static_cast<std::uint64_t>(threads * queries_each));
    wait_for_full_pool();
}

TEST_F(spare_databases, back_to_back_queries_never_make_their_own_database)
{
    // One query after another, with no pause: each takes a ready spare or
    // waits for the one a helper is finishing, and the answers are those
    // DuckDB gives over a Parquet file of the same rows.
    constexpr std::int64_t rows = 5000;
    const parquet_numbers reference(rows);
    const auto view = numbers_view(rows);
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    constexpr int queries = 4 * static_cast<int>(query_engine::spare_database_target);
    std::vector<std::string> sql;
    std::vector<std::string> expected;
    for (int q = 0; q < queries; ++q) {
        sql.push_back("SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE id % " + std::to_string(q + 2) + " = 1");
        expected.push_back(reference.answer(sql.back()));
    }
    const auto before = query_engine::spare_database_usage();
    std::vector<std::shared_ptr<heimdall::dataset_view>> results;
    for (int q = 0; q < queries; ++q) {
        results.push_back(await(query_engine::run_query(view, with_table(sql[q], "morvenic"), "morvenic")));
    }
    const auto after = query_engine::spare_database_usage();
    for (int q = 0; q < queries; ++q) {
        SCOPED_TRACE(sql[q]);
        EXPECT_EQ(column_json(*results[q], 0) + "|" + column_json(*results[q], 1), expected[q]);
    }
    EXPECT_EQ(after.made_by_query, before.made_by_query);
    EXPECT_EQ(handed_out(after) - handed_out(before), static_cast<std::uint64_t>(queries));
    EXPECT_GE(after.taken_ready - before.taken_ready, query_engine::spare_database_target);
}

TEST_F(spare_databases, queries_whose_reads_fail_midway_leave_the_pool_serving_and_the_next_query_answers)
{
    // The filter's column k = id % 7 is read whole, then `id` block by block
    // for the blocks that keep rows: the first block of `id` is read and the
    // second fails, midway through the query. Each such query fails with the
    // read's error, every later query answers as DuckDB does over a Parquet
    // file of the same rows, and none of them, failed or not, had to make
    // its own database.
    constexpr std::int64_t rows = 5000;
    const parquet_numbers reference(rows);
    icm::vector<std::int64_t> k(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        k[static_cast<std::size_t>(i)] = i % 7;
    }
    auto ids = std::make_shared<failing_ids>(rows, 2048);
    const std::shared_ptr<heimdall::dataset_view> view =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            std::make_shared<test_columns::memory_column>(
                "k", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(k), icm::shape{rows}),
                morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))),
            ids});
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    struct query_case {
        const char* ours;
        const char* reference;
    };
    const query_case cases[] = {
        {"SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE k >= 0",
         "SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE id % 7 >= 0"},
        {"SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE k = 1",
         "SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE id % 7 = 1"},
        {"SELECT max(id) AS n, min(id) AS s FROM {t} WHERE k < 5",
         "SELECT max(id) AS n, min(id) AS s FROM {t} WHERE id % 7 < 5"},
    };
    const auto before = query_engine::spare_database_usage();
    constexpr int failing_queries = 2 * static_cast<int>(query_engine::spare_database_target);
    for (int q = 0; q < failing_queries; ++q) {
        SCOPED_TRACE(q);
        const auto answered = ids->answered_while_failing.load();
        const auto text = test_support::failure_text<std::runtime_error>(
            query_engine::run_query(view, with_table(cases[q % 3].ours, "morvenic"), "morvenic"));
        EXPECT_EQ(text.rfind("morvenic pg dialect query failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("rows unreadable"), std::string::npos) << text;
        // The query had read rows of `id` before its failing read.
        EXPECT_GT(ids->answered_while_failing.load(), answered);
    }
    ids->failing = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ours);
        const auto result = await(query_engine::run_query(view, with_table(c.ours, "morvenic"), "morvenic"));
        EXPECT_EQ(column_json(*result, 0) + "|" + column_json(*result, 1), reference.answer(c.reference));
    }
    const auto after = query_engine::spare_database_usage();
    EXPECT_EQ(after.made_by_query, before.made_by_query);
    EXPECT_EQ(handed_out(after) - handed_out(before), static_cast<std::uint64_t>(failing_queries + 3));
    wait_for_full_pool();
}

TEST_F(spare_databases, takes_faster_than_the_helpers_build_wait_for_the_builds_under_way)
{
    // Taken in a tight loop and held, the spares run out at once; a later
    // take waits for a database a helper is finishing, or finds one a helper
    // finished meanwhile, and never makes its own.
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    const auto before = query_engine::spare_database_usage();
    std::vector<query_engine::session_database> held;
    constexpr std::size_t takes = 3 * query_engine::spare_database_target;
    for (std::size_t k = 0; k < takes; ++k) {
        held.push_back(query_engine::take_session_database());
    }
    const auto after = query_engine::spare_database_usage();
    EXPECT_EQ(after.made_by_query, before.made_by_query);
    EXPECT_EQ(after.taken_ready - before.taken_ready + after.taken_when_made - before.taken_when_made, takes);
    // The spares are gone after the first takes, long before a build ends.
    EXPECT_GT(after.taken_when_made, before.taken_when_made);
    for (auto& spent : held) {
        EXPECT_EQ(single_value(spent.connection(), "SELECT 40 + 2"), "42");
        query_engine::retire_session_database(std::move(spent));
    }
    held.clear();
    wait_for_full_pool();
}

// The state each query checks it starts from, one value per line: tables,
// views, macros and the like, schemas, sequences, types, prepared
// statements, the search path and whether a transaction is open.
const char* const fresh_state_sql =
    "SELECT (SELECT count(*) FROM duckdb_tables()) AS tables, "
    "(SELECT count(*) FROM duckdb_views() WHERE NOT internal AND view_name <> 'morvenic') AS views, "
    "(SELECT count(*) FROM duckdb_functions() WHERE NOT internal) AS functions, "
    "(SELECT count(*) FROM duckdb_schemas() WHERE NOT internal) AS schemas, "
    "(SELECT count(*) FROM duckdb_sequences()) AS sequences, "
    "(SELECT count(*) FROM duckdb_types() WHERE NOT internal) AS types, "
    "(SELECT count(*) FROM duckdb_prepared_statements()) AS prepared, "
    "(SELECT count(*) FROM duckdb_indexes()) AS indexes, "
    "current_setting('search_path') AS path, current_setting('threads') AS threads, "
    "(SELECT count(*) FROM morvenic) AS n FROM range(1)";

std::string fresh_state(const heimdall::dataset_view& result)
{
    std::string out;
    for (std::int64_t c = 0; c < result.columns_count(); ++c) {
        out += column_json(result, c) + "|";
    }
    return out;
}

std::string expected_fresh_state(std::int64_t rows)
{
    return "[0]|[0]|[0]|[0]|[0]|[0]|[0]|[0]|[\"\"]|[" + std::to_string(query_engine::engine_threads().limit()) + "]|[" +
           std::to_string(rows) + "]|";
}

// What one query leaves behind, for the next to look for. Statements the
// sandbox refuses are not among them.
const std::vector<std::string> leftovers = {
    "CREATE TABLE kept AS SELECT 1 AS x",
    "CREATE TEMP TABLE kept_temp AS SELECT 1 AS x",
    "CREATE VIEW kept_view AS SELECT 1 AS x",
    "CREATE MACRO kept_macro(a) AS a + 1",
    "CREATE MACRO kept_table_macro() AS TABLE SELECT 1 AS x",
    "CREATE SCHEMA kept_schema",
    "CREATE SEQUENCE kept_sequence",
    "CREATE TYPE kept_type AS ENUM ('a', 'b')",
    "CREATE TABLE indexed(x INTEGER); CREATE INDEX kept_index ON indexed(x)",
    "PREPARE kept_prepared AS SELECT 42",
    "BEGIN TRANSACTION; CREATE TABLE uncommitted AS SELECT 1 AS x",
    "CREATE OR REPLACE VIEW morvenic AS SELECT 'replaced' AS id",
    "DROP VIEW morvenic; CREATE TABLE morvenic AS SELECT 'replaced' AS id",
    "CREATE TABLE kept_then_dropped AS SELECT 1 AS x; DROP TABLE kept_then_dropped",
    "SELECT setseed(0.25)",
    "SELECT 1 AS plain",
};

TEST_F(spare_databases, a_reused_database_shows_nothing_of_the_query_before)
{
    // Each query that leaves something is followed, on the same thread, by
    // one that checks it starts from a fresh database's state: reused or
    // new, a database shows nothing of an earlier query.
    constexpr std::int64_t rows = 300;
    const auto view = numbers_view(rows);
    const auto before = query_engine::spare_database_usage();
    for (int round = 0; round < 2; ++round) {
        for (const auto& sql : leftovers) {
            SCOPED_TRACE(sql);
            try {
                static_cast<void>(await(query_engine::run_query(view, sql + "; SELECT 1 AS done", "morvenic")));
            } catch (const std::exception&) {
                // A statement failing midway is a case of its own; what it
                // did before failing must not remain either.
            }
            const auto result = await(query_engine::run_query(view, fresh_state_sql, "morvenic"));
            EXPECT_EQ(fresh_state(*result), expected_fresh_state(rows));
        }
    }
    // A reseeded generator is not the next query's.
    const auto seeded = await(query_engine::run_query(view, "SELECT setseed(0.5); SELECT random() AS r", "morvenic"));
    const auto again = await(query_engine::run_query(view, "SELECT setseed(0.5); SELECT random() AS r", "morvenic"));
    EXPECT_EQ(column_json(*seeded, 0), column_json(*again, 0));
    for (int q = 0; q < 3; ++q) {
        const auto unseeded = await(query_engine::run_query(view, "SELECT random() AS r", "morvenic"));
        EXPECT_NE(column_json(*unseeded, 0), column_json(*seeded, 0));
    }
    // The checks changed nothing, so their databases were reused.
    EXPECT_GT(query_engine::spare_database_usage().reused, before.reused);
}

TEST_F(spare_databases, a_failing_query_is_followed_by_a_good_one)
{
    constexpr std::int64_t rows = 1000;
    const auto view = numbers_view(rows);
    const std::vector<std::string> failing = {
        "SELECT CAST('x' || id AS INTEGER) FROM morvenic",
        "CREATE TABLE half AS SELECT 1 AS x; SELECT CAST('x' AS INTEGER)",
        "BEGIN; CREATE TABLE half AS SELECT 1 AS x; SELECT no_such_column FROM morvenic",
        "SET threads = 8",
        "SELECT * FROM no_such_table",
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& sql : failing) {
            SCOPED_TRACE(sql);
            EXPECT_ANY_THROW(static_cast<void>(await(query_engine::run_query(view, sql, "morvenic"))));
            const auto result = await(query_engine::run_query(view, fresh_state_sql, "morvenic"));
            EXPECT_EQ(fresh_state(*result), expected_fresh_state(rows));
        }
    }
}

TEST_F(spare_databases, back_to_back_queries_reuse_their_databases_and_never_wait)
{
    constexpr std::int64_t rows = 2000;
    const auto view = numbers_view(rows);
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    const auto before = query_engine::spare_database_usage();
    constexpr int queries = 200;
    for (int q = 0; q < queries; ++q) {
        const auto result = await(query_engine::run_query(
            view, "SELECT count(*) AS n FROM morvenic WHERE id >= " + std::to_string(q), "morvenic"));
        ASSERT_EQ(column_json(*result, 0), "[" + std::to_string(rows - q) + "]");
    }
    const auto after = query_engine::spare_database_usage();
    // Each query took one database, a spare or one a helper was finishing,
    // however late the helpers ran; none made its own. How few waited and
    // how many came back reset depends on how the helpers are scheduled,
    // which `make bench` reports.
    EXPECT_EQ(after.made_by_query, before.made_by_query);
    EXPECT_EQ((after.taken_ready - before.taken_ready) + (after.taken_when_made - before.taken_when_made),
              static_cast<std::uint64_t>(queries));
    wait_for_full_pool();
}

TEST_F(spare_databases, databases_announced_back_are_counted_once_whether_their_resets_keep_them_or_not)
{
    // A query announces its database's return before it answers and hands
    // the database back after: counted twice or never, the pool would stop
    // building (believing resets under way) or stay short of its target.
    // A database left with a table of its own cannot be reset and is
    // destroyed, so a build must replace it.
    query_engine::retire_session_database(query_engine::take_session_database());
    for (const bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled);
        wait_for_full_pool();
        const auto before = settled_usage();
        std::vector<query_engine::session_database> held;
        for (std::size_t k = 0; k < query_engine::spare_database_target; ++k) {
            held.push_back(query_engine::take_session_database());
            if (spoiled) {
                EXPECT_FALSE(refused(held.back().connection(), "CREATE TABLE leftover AS SELECT 1 AS x"));
            }
            query_engine::announce_session_database_return();
        }
        for (auto& spent : held) {
            query_engine::retire_session_database(std::move(spent), true);
        }
        held.clear();
        wait_for_full_pool();
        const auto after = settled_usage();
        if (spoiled) {
            EXPECT_EQ(after.reused, before.reused);
        } else {
            EXPECT_GT(after.reused, before.reused);
        }
        // Every take after that finds a spare, reset or fresh.
        for (std::size_t k = 0; k < 2 * query_engine::spare_database_target; ++k) {
            auto taken = query_engine::take_session_database();
            EXPECT_EQ(single_value(taken.connection(), "SELECT count(*) FROM duckdb_tables()"), "0");
            query_engine::retire_session_database(std::move(taken));
        }
        EXPECT_EQ(settled_usage().made_by_query, before.made_by_query);
    }
}

TEST_F(spare_databases, a_result_that_fails_after_its_database_is_announced_back_rejects_and_the_next_query_answers)
{
    // The session announces its database's return as it hands the result
    // on; the result dataset failing then rejects the query with its own
    // error, the database still goes back, and the pool serves the next
    // queries from its spares.
    constexpr std::int64_t rows = 300;
    const auto view = numbers_view(rows);
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    const auto before = settled_usage();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto [handle, target] = async::make_promise_handle<query_engine::result_target>();
        handle.set_exception(std::make_exception_ptr(std::runtime_error("no room for the result dataset")));
        auto failing =
            query_engine::open_session(view, "SELECT count(*) AS n FROM morvenic", "morvenic", std::move(target));
        try {
            static_cast<void>(await(std::move(failing)));
            ADD_FAILURE() << "the query answered without its result dataset";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no room for the result dataset");
        }
        const auto answer = await(query_engine::run_query(
            view, "SELECT count(*) AS n FROM morvenic WHERE id >= " + std::to_string(round), "morvenic"));
        EXPECT_EQ(column_json(*answer, 0), "[" + std::to_string(rows - round) + "]");
    }
    wait_for_full_pool();
    const auto after = settled_usage();
    EXPECT_EQ(after.made_by_query, before.made_by_query);
}

TEST_F(spare_databases, after_large_queries_the_engine_memory_kept_stays_within_its_caps)
{
    // Queries whose engine blocks far outgrow the caps: a million-row
    // result, grouping, sorting and a join. What the databases keep for
    // their next queries stays within each one's cap and the bound over all.
    constexpr std::int64_t rows = 1'000'000;
    const auto view = numbers_view(rows);
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"SELECT count(*) AS n FROM (SELECT id FROM morvenic WHERE id % 2 = 0)", "[500000]"},
        {"SELECT count(*) AS n FROM (SELECT id % 1000 AS k, sum(id) AS s FROM morvenic GROUP BY k)", "[1000]"},
        {"SELECT count(*) AS n FROM (SELECT id FROM morvenic ORDER BY id DESC LIMIT 200000)", "[200000]"},
        {"SELECT count(*) AS n FROM morvenic a JOIN morvenic b ON a.id = b.id + 1", "[999999]"},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [sql, expected] : queries) {
            SCOPED_TRACE(sql);
            const auto result = await(query_engine::run_query(view, sql, "morvenic"));
            EXPECT_EQ(column_json(*result, 0), expected);
        }
        // A result of a million rows read back whole.
        const auto whole = await(query_engine::run_query(view, "SELECT id FROM morvenic WHERE id >= 0", "morvenic"));
        ASSERT_EQ(whole->size(), rows);
    }
    static_cast<void>(settled_usage());
    const auto limits = query_engine::current_kept_engine_memory_limits();
    EXPECT_LE(query_engine::kept_engine_bytes(), limits.total_bytes);
    // The queries did keep something for the next ones.
    EXPECT_GT(query_engine::kept_engine_bytes(), 0U);
    std::vector<query_engine::session_database> held;
    for (std::size_t k = 0; k < query_engine::spare_database_target; ++k) {
        held.push_back(query_engine::take_session_database());
        EXPECT_LE(held.back().memory().kept_bytes(), limits.database_bytes);
    }
    for (auto& database : held) {
        query_engine::retire_session_database(std::move(database));
    }
}

TEST_F(spare_databases, concurrent_queries_that_change_catalogs_and_queries_that_do_not_stay_apart)
{
    // Half the queries leave something behind, half check for a fresh
    // state; from many threads at once, reused and new databases side by
    // side.
    constexpr int threads = 8;
    constexpr int queries_each = 40;
    constexpr std::int64_t rows = 100;
    const auto view = numbers_view(rows);
    std::vector<std::thread> running;
    std::vector<std::string> failures(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([t, &failures, &view] {
            for (int q = 0; q < queries_each; ++q) {
                try {
                    if ((q + t) % 2 == 0) {
                        const auto& sql = leftovers[static_cast<std::size_t>(q + t) % leftovers.size()];
                        try {
                            static_cast<void>(await(query_engine::run_query(view, sql, "morvenic")));
                        } catch (const std::exception&) {
                        }
                        continue;
                    }
                    const auto got = fresh_state(*await(query_engine::run_query(view, fresh_state_sql, "morvenic")));
                    if (got != expected_fresh_state(rows)) {
                        failures[t] += "query " + std::to_string(q) + ": " + got + "\n";
                    }
                } catch (const std::exception& e) {
                    failures[t] += "query " + std::to_string(q) + " failed: " + e.what() + "\n";
                }
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    wait_for_full_pool();
}

// A query through a dotted name whose schema it fills: the reset drops the
// view, then fails to drop the schema, which still holds the table, so the
// database is given up halfway through its reset.
const char* const reset_failing_sql = "CREATE TABLE failing.kept AS SELECT 1 AS x; SELECT count(*) AS n FROM rows";

// Far beyond any query or build here, even on a loaded machine; a query
// left waiting for a database nobody hands it never ends.
constexpr auto query_bound = std::chrono::seconds(60);

TEST_F(spare_databases, a_reset_that_fails_halfway_gives_the_database_up_and_the_pool_refills)
{
    constexpr std::int64_t rows = 700;
    const parquet_numbers reference(rows);
    const auto view = numbers_view(rows);
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    const std::string sql = "SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE id % 3 = 1";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto before = settled_usage();
        const auto failed = await(query_engine::run_query(view, reset_failing_sql, "failing.rows"));
        EXPECT_EQ(column_json(*failed, 0), "[" + std::to_string(rows) + "]");
        // The spare given up is replaced by a build, not by its own reset.
        wait_for_full_pool();
        EXPECT_EQ(settled_usage().reused, before.reused);
        // The next queries start from a fresh database and answer as DuckDB
        // does over the same rows.
        const auto fresh = await(query_engine::run_query(view, fresh_state_sql, "morvenic"));
        EXPECT_EQ(fresh_state(*fresh), expected_fresh_state(rows));
        const auto again = await(query_engine::run_query(
            view, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'failing' OR table_name = 'kept'",
            "morvenic"));
        EXPECT_EQ(column_json(*again, 0), "[0]") << "no database keeps the table of the failed reset";
        const auto answer = await(query_engine::run_query(view, with_table(sql, "morvenic"), "morvenic"));
        EXPECT_EQ(column_json(*answer, 0) + "|" + column_json(*answer, 1), reference.answer(sql));
    }
    wait_for_full_pool();
}

TEST_F(spare_databases, point_queries_from_threads_answer_while_failed_resets_drain_the_pool)
{
    // Some threads give their databases up halfway through the reset, so
    // the pool keeps refilling while the others run point queries back to
    // back. Every answer is DuckDB's over the same rows, and no query waits
    // past the bound for a database.
    constexpr std::int64_t rows = 20000;
    constexpr int threads = 6;
    constexpr int queries_each = 25;
    const parquet_numbers reference(rows);
    const auto view = numbers_view(rows);
    std::vector<std::vector<std::string>> sql(threads);
    std::vector<std::vector<std::string>> expected(threads);
    for (int t = 0; t < threads; ++t) {
        for (int q = 0; q < queries_each; ++q) {
            const auto id = std::to_string((t * 7919 + q * 104729) % rows);
            sql[t].push_back("SELECT id, id * 2 AS twice FROM {t} WHERE id = " + id);
            expected[t].push_back(reference.answer(sql[t].back()));
        }
    }
    std::vector<std::thread> running;
    std::vector<std::string> failures(threads);
    std::vector<std::chrono::steady_clock::duration> longest(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int q = 0; q < queries_each; ++q) {
                const auto start = std::chrono::steady_clock::now();
                try {
                    if (t % 3 == 0 && q % 2 == 0) {
                        const auto failed = await(query_engine::run_query(view, reset_failing_sql, "failing.rows"));
                        if (column_json(*failed, 0) != "[" + std::to_string(rows) + "]") {
                            failures[t] += "failing query " + std::to_string(q) + ": " + column_json(*failed, 0) + "\n";
                        }
                    } else {
                        const auto result =
                            await(query_engine::run_query(view, with_table(sql[t][q], "morvenic"), "morvenic"));
                        const auto got = column_json(*result, 0) + "|" + column_json(*result, 1);
                        if (got != expected[t][q]) {
                            failures[t] += sql[t][q] + ": " + got + " != " + expected[t][q] + "\n";
                        }
                    }
                } catch (const std::exception& e) {
                    failures[t] += "query " + std::to_string(q) + " failed: " + e.what() + "\n";
                }
                longest[t] = std::max(longest[t], std::chrono::steady_clock::now() - start);
            }
        });
    }
    for (auto& thread : running) {
        thread.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_LT(longest[t], query_bound) << "thread " << t;
    }
    wait_for_full_pool();
    // The pool serves again after the burst: reused spares, none made by a query.
    const auto before = query_engine::spare_database_usage();
    for (int q = 0; q < 3 * static_cast<int>(query_engine::spare_database_target); ++q) {
        const auto result = await(query_engine::run_query(view, with_table(sql[1][0], "morvenic"), "morvenic"));
        EXPECT_EQ(column_json(*result, 0) + "|" + column_json(*result, 1), expected[1][0]);
    }
    EXPECT_EQ(query_engine::spare_database_usage().made_by_query, before.made_by_query);
    wait_for_full_pool();
}

TEST_F(spare_databases, queries_from_several_threads_each_take_one_database_and_the_spares_stay_bounded)
{
    // Four threads query back to back, each holding a database while the
    // others hand theirs back: the databases reset for them serve the next
    // queries, the ready spares never pass twice the target, and once the
    // threads are done single queries bring them back to the target.
    constexpr std::int64_t rows = 3000;
    constexpr int threads = 4;
    constexpr int queries_each = 30;
    const parquet_numbers reference(rows);
    const auto view = numbers_view(rows);
    std::vector<std::string> sql;
    std::vector<std::string> expected;
    for (int k = 0; k < queries_each; ++k) {
        sql.push_back("SELECT count(*) AS n, sum(id) AS s FROM {t} WHERE id % " + std::to_string(k + 2) + " = 1");
        expected.push_back(reference.answer(sql.back()));
    }
    query_engine::retire_session_database(query_engine::take_session_database());
    wait_for_full_pool();
    const auto before = query_engine::spare_database_usage();
    std::atomic<bool> running{true};
    std::atomic<std::size_t> most_ready{0};
    std::thread watcher([&] {
        while (running.load()) {
            most_ready.store(std::max(most_ready.load(), query_engine::ready_spare_count()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> querying;
    std::vector<std::string> failures(threads);
    for (int t = 0; t < threads; ++t) {
        querying.emplace_back([&, t] {
            for (int k = 0; k < queries_each; ++k) {
                const auto q = static_cast<std::size_t>((k + t) % queries_each);
                try {
                    const auto result =
                        await(query_engine::run_query(view, with_table(sql[q], "morvenic"), "morvenic"));
                    const auto got = column_json(*result, 0) + "|" + column_json(*result, 1);
                    if (got != expected[q]) {
                        failures[t] += sql[q] + ": " + got + " != " + expected[q] + "\n";
                    }
                } catch (const std::exception& e) {
                    failures[t] += sql[q] + " failed: " + e.what() + "\n";
                }
            }
        });
    }
    for (auto& thread : querying) {
        thread.join();
    }
    running.store(false);
    watcher.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    const auto after = settled_usage();
    constexpr auto queries = static_cast<std::uint64_t>(threads * queries_each);
    // Each query took one database. How many of those handed back served
    // another query depends on how the helpers are scheduled, which `make
    // bench` reports.
    EXPECT_EQ(handed_out(after) - handed_out(before), queries);
    EXPECT_LE(most_ready.load(), 2 * query_engine::spare_database_target);
    for (int q = 0; q < 2 * static_cast<int>(query_engine::spare_database_target); ++q) {
        const auto result = await(query_engine::run_query(view, with_table(sql[0], "morvenic"), "morvenic"));
        EXPECT_EQ(column_json(*result, 0) + "|" + column_json(*result, 1), expected[0]);
    }
    static_cast<void>(settled_usage());
    // A reset may end while the next query holds its database.
    EXPECT_LE(query_engine::ready_spare_count(), query_engine::spare_database_target + 1);
}

TEST(spare_database_helpers, a_quarter_of_the_hardware_threads_between_two_and_four)
{
    const std::vector<std::pair<unsigned, std::int32_t>> cases = {{0, 2},  {1, 2},  {7, 2},  {8, 2},
                                                                  {12, 3}, {15, 3}, {16, 4}, {64, 4}};
    for (const auto& [hardware, helpers] : cases) {
        SCOPED_TRACE(hardware);
        EXPECT_EQ(query_engine::spare_builder_count(hardware), helpers);
    }
}

// The stop lasts for the rest of the process, so it runs in a child.
TEST(spare_database_stop, after_the_stop_queries_make_their_own_database_and_still_answer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            query_engine_test::install_dataset_services();
            query_engine::retire_session_database(query_engine::take_session_database());
            wait_for_full_pool();
            query_engine::stop_spare_databases();
            int status = query_engine::ready_spare_count() == 0 ? 0 : 2;
            const auto before = query_engine::spare_database_usage();
            const auto view = numbers_view(3000);
            for (int q = 0; q < 3; ++q) {
                const auto result =
                    await(query_engine::run_query(view, "SELECT count(*), sum(id) FROM morvenic", "morvenic"));
                if (column_json(*result, 0) + "|" + column_json(*result, 1) != "[3000]|[4498500]") {
                    status = 3;
                }
            }
            if (query_engine::spare_database_usage().made_by_query - before.made_by_query != 3 ||
                query_engine::ready_spare_count() != 0) {
                status = 4;
            }
            query_engine::stop_spare_databases();
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
