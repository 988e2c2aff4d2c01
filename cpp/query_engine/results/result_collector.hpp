#pragma once

// How a query database collects the rows of a query whose rows keep the
// scan's order. The engine's own collector keeps them in collections of the
// process-wide allocator, whose free pages every closing connection hands
// back to the system: each such query page-faulted its whole result in again
// (a sixth of a filter query over a million rows). This one collects the
// same rows, in the same order, through the database's buffer manager, whose
// blocks come from the database's engine memory (see engine_memory.hpp) and
// are kept for its next queries. Every other query keeps the engine's own
// collector.

#include <functional>
#include <memory>

namespace duckdb {
class ClientContext;
class PhysicalOperator;
class PreparedStatementData;
class QueryResult;
} // namespace duckdb

namespace query_engine {

struct materialized_columns;

// The collector for the statement `data` of a connection's `context`; set
// as the connection's result collector.
duckdb::PhysicalOperator& collect_query_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data);

// The collector of a query whose rows become a result dataset. When the rows
// keep the scan's order and every column is one the result builders read
// straight from the engine's vectors, each engine thread converts the chunks
// it collects into result columns as they come, one set of columns per batch
// the scan numbered, and the batches are joined in order without a copy when
// the engine is done: the rows are never held in the engine's collections.
// Otherwise the collector of `collect_query_result`. Also tells the query's
// engine threads, when it has them, whether its helpers go once its scan is
// done (see plan_after_scan.hpp).
duckdb::PhysicalOperator& collect_converted_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data);

// Makes `collect_converted_result` the collector of the statements `context`
// plans while it lives, and the one it had again after. For a query whose
// rows are read only by `materialize_result`.
class converted_result_scope {
public:
    explicit converted_result_scope(duckdb::ClientContext& context);
    ~converted_result_scope();
    converted_result_scope(const converted_result_scope&) = delete;
    converted_result_scope& operator=(const converted_result_scope&) = delete;

private:
    duckdb::ClientContext& context_;
    std::function<duckdb::PhysicalOperator&(duckdb::ClientContext&, duckdb::PreparedStatementData&)> previous_;
};

// The columns a result of `collect_converted_result` converted as it
// collected them; nullptr for a result of another collector, whose rows are
// still the engine's.
std::shared_ptr<materialized_columns> converted_columns(duckdb::QueryResult& result);

} // namespace query_engine
