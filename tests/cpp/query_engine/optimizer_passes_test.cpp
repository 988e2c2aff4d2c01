// Which statements plan without the passes that rewrite only joins,
// subqueries, aggregates, orderings and the like, and that the passes a
// query leaves out are back in place for the next one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/parser/parser.hpp"
#include "query_engine/session/optimizer_passes.hpp"

namespace {

std::unique_ptr<duckdb::SQLStatement> parsed(const std::string& sql)
{
    duckdb::Parser parser;
    parser.ParseQuery(sql);
    EXPECT_EQ(parser.statements.size(), 1u) << sql;
    return std::move(parser.statements.front());
}

struct shape_case {
    const char* sql;
    bool plain;
};

TEST(optimizer_passes, only_plain_filters_over_one_table_are_plain)
{
    const std::vector<shape_case> cases{
        {"SELECT id, x FROM morvenic WHERE id = 12345", true},
        {"SELECT * FROM morvenic", true},
        {"SELECT id FROM morvenic WHERE x > 0.5 AND (g = 3 OR g IS NULL) AND NOT id IN (1, 2, 3)", true},
        {"SELECT CAST(x AS DOUBLE) AS y FROM morvenic WHERE id BETWEEN 10 AND 20", true},
        {"SELECT * EXCLUDE (x) FROM morvenic WHERE id <> 4", true},
        // Joins, in every spelling.
        {"SELECT a.id FROM morvenic a JOIN morvenic b ON a.id = b.id", false},
        {"SELECT a.id FROM morvenic a, morvenic b", false},
        // Subqueries and common table expressions.
        {"SELECT id FROM morvenic WHERE id IN (SELECT id FROM morvenic WHERE x > 0.5)", false},
        {"SELECT id FROM morvenic WHERE EXISTS (SELECT 1)", false},
        {"SELECT (SELECT 1) FROM morvenic", false},
        {"SELECT id FROM (SELECT id FROM morvenic) s", false},
        {"WITH s AS (SELECT id FROM morvenic) SELECT id FROM s", false},
        // Grouping, aggregates (called as functions) and windows.
        {"SELECT g FROM morvenic GROUP BY g", false},
        {"SELECT count(*) FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM morvenic WHERE id = 1 HAVING true", false},
        {"SELECT row_number() OVER () FROM morvenic", false},
        {"SELECT id FROM morvenic QUALIFY id > 1", false},
        // Orderings, limits, DISTINCT and samples.
        {"SELECT id FROM morvenic ORDER BY id", false},
        {"SELECT id FROM morvenic LIMIT 10", false},
        {"SELECT DISTINCT id FROM morvenic", false},
        {"SELECT id FROM morvenic USING SAMPLE 10", false},
        // Set operations.
        {"SELECT id FROM morvenic UNION ALL SELECT id FROM morvenic", false},
        // Function calls of any kind, and lambdas.
        {"SELECT id FROM morvenic WHERE t LIKE 'wo%'", false},
        {"SELECT abs(x) FROM morvenic", false},
        {"SELECT * FROM morvenic WHERE CASE WHEN id > 1 THEN true ELSE false END", false},
        // Anything but one unqualified table name outside the engine's own
        // catalog views.
        {"SELECT * FROM s.morvenic", false},
        {"SELECT * FROM memory.main.morvenic", false},
        {"SELECT * FROM duckdb_views() WHERE internal", false},
        {"SELECT * FROM duckdb_tables", false},
        {"SELECT * FROM pg_class", false},
        {"SELECT * FROM information_schema.tables", false},
        {"SELECT * FROM morvenic_scan(CAST(1 AS UBIGINT))", false},
        {"SELECT 1", false},
        {"SELECT * FROM (VALUES (1), (2)) v(a)", false},
        // Other statements.
        {"INSERT INTO t VALUES (1)", false},
        {"EXPLAIN SELECT * FROM morvenic", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(query_engine::reads_one_table_through_plain_filters(*parsed(c.sql)), c.plain);
    }
}

TEST(optimizer_passes, a_statement_too_large_to_look_at_is_not_plain)
{
    // Deep and wide: neither is walked recursively, and past the bound the
    // statement plans with every pass.
    std::string deep = "SELECT id FROM morvenic WHERE ";
    std::string wide = deep;
    for (int i = 0; i < 400; ++i) {
        deep += "(";
        wide += (i == 0 ? "" : " OR ") + std::string("id = ") + std::to_string(i);
    }
    deep += "id = 1";
    for (int i = 0; i < 400; ++i) {
        deep += ") = true";
    }
    EXPECT_FALSE(query_engine::reads_one_table_through_plain_filters(*parsed(deep)));
    EXPECT_FALSE(query_engine::reads_one_table_through_plain_filters(*parsed(wide)));
    EXPECT_TRUE(
        query_engine::reads_one_table_through_plain_filters(*parsed("SELECT id FROM morvenic WHERE id = 1 OR id = 2")));
}

TEST(optimizer_passes, the_passes_a_query_leaves_out_are_back_for_the_next_one)
{
    duckdb::DuckDB database(nullptr);
    duckdb::Connection connection(database);
    auto& disabled = duckdb::DBConfig::GetConfig(*connection.context).options.disabled_optimizers;
    // A pass the database leaves out already stays out, during and after.
    disabled = {duckdb::OptimizerType::IN_CLAUSE};
    const std::set<duckdb::OptimizerType> configured = disabled;
    const auto plain = parsed("SELECT id FROM morvenic WHERE id = 1");
    const auto joined = parsed("SELECT a.id FROM morvenic a JOIN morvenic b ON a.id = b.id");
    {
        const query_engine::optimizer_pass_scope scope(*connection.context, plain.get());
        EXPECT_TRUE(disabled.contains(duckdb::OptimizerType::JOIN_ORDER));
        EXPECT_TRUE(disabled.contains(duckdb::OptimizerType::TOP_N));
        EXPECT_TRUE(disabled.contains(duckdb::OptimizerType::IN_CLAUSE));
        // The passes a plain query still needs.
        for (const auto kept : {duckdb::OptimizerType::FILTER_PUSHDOWN, duckdb::OptimizerType::EXPRESSION_REWRITER,
                                duckdb::OptimizerType::UNUSED_COLUMNS, duckdb::OptimizerType::STATISTICS_PROPAGATION,
                                duckdb::OptimizerType::EXTENSION}) {
            EXPECT_FALSE(disabled.contains(kept)) << duckdb::OptimizerTypeToString(kept);
        }
    }
    EXPECT_EQ(disabled, configured);
    {
        const query_engine::optimizer_pass_scope scope(*connection.context, joined.get());
        EXPECT_EQ(disabled, configured);
    }
    {
        const query_engine::optimizer_pass_scope scope(*connection.context, nullptr);
        EXPECT_EQ(disabled, configured);
    }
    EXPECT_EQ(disabled, configured);
}

} // namespace
