// Which plans run nothing in parallel once their scan is done, planned by the
// engine as a session plans them over a table of the shape the bridge scans.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/prepared_statement.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "query_engine/session/plan_after_scan.hpp"
#include "query_engine/session/session_settings.hpp"

namespace {

struct plan_case {
    const char* sql;
    bool nothing_after;
};

TEST(plan_after_scan, only_a_chain_of_light_steps_over_one_scan_ends_with_it)
{
    auto config = query_engine::make_session_config();
    duckdb::DuckDB database(":memory:", config.get());
    duckdb::Connection connection(database);
    const auto made =
        connection.Query("CREATE TABLE t AS SELECT range AS id, range % 100 AS g, (range % 1000) / 1000.0 AS x, "
                         "'w' || (range % 5000) AS s FROM range(300000)");
    ASSERT_FALSE(made->HasError()) << made->GetError();
    const std::vector<plan_case> cases{
        // Aggregates of few groups and plain filters: their last steps are
        // one thread's.
        {"SELECT g, avg(x), sum(x), min(x), max(x), count(*) FROM t GROUP BY g", true},
        {"SELECT id FROM t WHERE x > 0.5", true},
        {"SELECT count(*), sum(x) FROM t", true},
        {"SELECT id + 1 AS n FROM t WHERE x > 0.5 AND id % 3 = 1", true},
        {"SELECT sum(x) FROM t WHERE g = 7 HAVING sum(x) > 1", true},
        // Steps after the scan that the engine runs on several threads.
        {"SELECT count(DISTINCT g) FROM t", false},
        {"SELECT g, count(*) FROM t GROUP BY g ORDER BY g", false},
        {"SELECT s, count(*) FROM t GROUP BY s", false},
        {"SELECT id FROM t ORDER BY x DESC LIMIT 10", false},
        {"SELECT a.id FROM t a JOIN t b ON a.id = b.g", false},
        {"SELECT id, sum(x) OVER (PARTITION BY g) FROM t", false},
        {"SELECT id FROM t UNION ALL SELECT g FROM t", false},
        // A limit stops the scan early; a plan without a table scan has none
        // to end with.
        {"SELECT id FROM t LIMIT 5", false},
        {"SELECT 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto prepared = connection.Prepare(c.sql);
        ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
        EXPECT_EQ(query_engine::runs_nothing_parallel_after_its_scan(prepared->data->physical_plan->Root()),
                  c.nothing_after);
    }
}

} // namespace
