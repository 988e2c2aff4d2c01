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

namespace duckdb {
class ClientContext;
class PhysicalOperator;
class PreparedStatementData;
} // namespace duckdb

namespace query_engine {

// The collector for the statement `data` of a connection's `context`; set
// as the connection's result collector.
duckdb::PhysicalOperator& collect_query_result(duckdb::ClientContext& context, duckdb::PreparedStatementData& data);

} // namespace query_engine
