#pragma once

namespace duckdb {
class Connection;
}

namespace query_engine {

// Registers, in one transaction of `connection`, the functions the dialect's
// translation calls: bm25_similarity(VARCHAR, VARCHAR) -> FLOAT,
// cosine_similarity(FLOAT[], FLOAT[]) -> FLOAT, l2_distance(FLOAT[], FLOAT[])
// -> FLOAT, the byte counts octet_length(VARCHAR) and length(BLOB) -> BIGINT
// (added beside the engine's own overloads), and morvenic_contains(a, b),
// the containment `@>` becomes. Engine exceptions pass to the caller.
void register_scalar_functions(duckdb::Connection& connection);

} // namespace query_engine
