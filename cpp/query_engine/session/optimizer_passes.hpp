#pragma once

// The optimiser passes a query runs with. A query that reads one table
// through plain filters and projections (no join, subquery, common table
// expression, grouping, aggregate or window, ordering, limit or sample)
// gives most of the engine's passes nothing to rewrite, yet each walks the
// plan, and the join planner gathers statistics for a plan without a join:
// such a query runs without them. Every other query runs with every pass.
// The passes only ever choose between plans of the same rows, so the shape
// decides the time a query plans, never what it returns.

#include <set>
#include <string_view>

#include "duckdb/common/enums/optimizer_type.hpp"

namespace duckdb {
class ClientContext;
class SQLStatement;
} // namespace duckdb

namespace query_engine {

// Whether `name` starts as the engine's own catalog views do ("duckdb_",
// "pragma_", "pg_", "sqlite_"): an unqualified table name of that kind may
// reach one of them instead of a table of the session.
[[nodiscard]] bool names_engine_catalog_view(std::string_view name);

// Whether `statement` is a SELECT of columns, constants and operators
// (comparisons, AND/OR/NOT, IS NULL, IN lists, BETWEEN, casts) over one
// unqualified table name that is none of the engine's own catalog views,
// filtered by such a WHERE clause and nothing else. Looks at a bounded number
// of expressions, without recursion; a larger statement is not plain.
[[nodiscard]] bool reads_one_table_through_plain_filters(const duckdb::SQLStatement& statement);

// Sets the passes the database of `context` leaves out for `statement`
// while the scope lasts, and puts back the ones it left out before.
class optimizer_pass_scope {
public:
    optimizer_pass_scope(duckdb::ClientContext& context, const duckdb::SQLStatement* statement);
    ~optimizer_pass_scope();
    optimizer_pass_scope(const optimizer_pass_scope&) = delete;
    optimizer_pass_scope& operator=(const optimizer_pass_scope&) = delete;

private:
    duckdb::ClientContext& context_;
    std::set<duckdb::OptimizerType> before_;
};

} // namespace query_engine
