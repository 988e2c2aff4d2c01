#pragma once

#include "duckdb/common/types.hpp"
#include "morvenic_core/types/type.hpp"

namespace query_engine {

// VARCHAR carrying the alias "JSON".
duckdb::LogicalType json_logical_type();

// The engine type of a column: the one mapping used wherever a column is shown
// to the engine. duckdb::NotImplementedException "Unsupported morvenic dtype
// for DuckDB mapping: <dtype name>" for a dtype with no counterpart.
duckdb::LogicalType to_logical_type(const morvenic_core::type& type);

} // namespace query_engine
