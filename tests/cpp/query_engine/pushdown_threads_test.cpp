// Pushed-down scans run by many engine threads at once (one scan's threads
// share the row selection) and by several connections at once, held against
// the same queries over a native DuckDB table. Meant to run clean under
// ThreadSanitizer as well; every wait is bounded.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb/main/appender.hpp"
#include "duckdb/main/connection.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "pushdown_fixture.hpp"
#include "recording_index.hpp"
#include "scan_test_support.hpp"
#include "sqx/index_holder_double.hpp"
#include "support/process_queues.hpp"

namespace {

// Loads the same generated numbers and texts into a dataset with an index on x and into a native
// table, and takes the expected answers from the native one before any concurrency begins. Three
// client threads, each with its own connection, then repeat the queries against the dataset and
// compare every answer with those stored rows. The index's record of searches finally shows that
// the scans really went through it.
constexpr std::int64_t row_count = 40000;

TEST(pushdown_threads, scans_of_many_threads_and_connections_give_the_engines_rows)
{
    // Declared before the source and the database, so it outlives both.
    test_support::process_queues queues(4);
    std::vector<std::optional<std::int64_t>> numbers;
    icm::vector<nd::array> number_rows;
    icm::vector<nd::array> text_rows;
    std::vector<std::string> texts;
    for (std::int64_t i = 0; i < row_count; ++i) {
        // 7919 and 5000 share no factor, so over 40000 rows each value from 0 to 4999 occurs
        // exactly 8 times; x < 3 therefore selects 24 rows spread over the table.
        numbers.push_back((i * 7919) % 5000);
        number_rows.push_back(nd::array(*numbers.back()));
        texts.push_back("w" + std::to_string((i * 13) % 97));
        text_rows.push_back(nd::make_string_array(texts.back()));
    }
    auto index = std::make_shared<scan_test::recording_index>(numbers);
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    // The row arrays are moved away here, while numbers and texts stay intact to fill the native
    // table below.
    columns.push_back(std::make_shared<test_index::indexed_column>(
        "x", nd::impl::make_dynamic_array(std::move(number_rows)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), index));
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "t", nd::impl::make_dynamic_array(std::move(text_rows)), morvenic_core::type::make_text()));
    auto source = scan_test::make_source(std::move(columns));

    scan_test::scan_database db;
    db.ok("CREATE VIEW indexed AS SELECT * FROM " + db.expose(*source));
    db.ok("CREATE TABLE native (x BIGINT, t VARCHAR)");
    {
        duckdb::Appender appender(db.connection(), "native");
        for (std::int64_t i = 0; i < row_count; ++i) {
            appender.BeginRow();
            appender.Append(duckdb::Value::BIGINT(*numbers[static_cast<std::size_t>(i)]));
            appender.Append(duckdb::Value(texts[static_cast<std::size_t>(i)]));
            appender.EndRow();
        }
        appender.Close();
    }
    // The setting applies to the whole database, so the clients' connections run under it too.
    db.ok("SET threads TO 8");

    const std::vector<std::string> queries = {
        "SELECT count(*), sum(x) FROM {T} WHERE x > 2500",
        "SELECT t, count(*) FROM {T} WHERE t IN ('w1', 'w50', 'w96') GROUP BY t ORDER BY t",
        "SELECT count(*), min(t) FROM {T} WHERE x BETWEEN 100 AND 1900 AND t = 'w7'",
        "SELECT x, t FROM {T} WHERE x < 3 ORDER BY x, t",
    };
    const auto on = [](std::string sql, const std::string& table) {
        for (auto at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}")) {
            sql.replace(at, 3, table);
        }
        return sql;
    };
    // Filled before the clients start and only read afterwards, so they can share it without a
    // lock.
    std::vector<std::vector<std::string>> expected;
    for (const auto& q : queries) {
        expected.push_back(scan_test::row_texts(*db.query(on(q, "native"))));
    }

    std::vector<std::future<void>> clients;
    for (int client = 0; client < 3; ++client) {
        // The client number is captured by value because the loop variable changes while the
        // threads run; the rest is captured by reference and outlives them.
        clients.push_back(std::async(std::launch::async, [&, client] {
            duckdb::Connection connection(db.database());
            for (int round = 0; round < 6; ++round) {
                for (std::size_t k = 0; k < queries.size(); ++k) {
                    // Shifts the starting query per client: client 1 runs 1, 2, 3, 0 while client
                    // 0 runs 0, 1, 2, 3, so different queries tend to overlap.
                    const auto q = (k + static_cast<std::size_t>(client)) % queries.size();
                    SCOPED_TRACE(queries[q]);
                    auto result = connection.Query(on(queries[q], "indexed"));
                    EXPECT_EQ(scan_test::row_texts(*result), expected[q]);
                }
            }
        }));
    }
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(std::chrono::seconds(240)), std::future_status::ready);
        // Rethrows anything a client threw, so an exception on its thread fails the test.
        client.get();
    }
    // Three clients, six rounds and the three queries that filter on x give at least 54 searches.
    // It is a lower bound because BETWEEN can arrive as two comparisons, each with its own search.
    EXPECT_GE(index->value_searches().size(), 3u * 6u * 3u);
}

} // namespace
