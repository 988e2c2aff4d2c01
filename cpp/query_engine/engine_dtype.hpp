#pragma once

#include "duckdb/common/types.hpp"
#include "duckdb/common/types/vector.hpp"
#include "nd/dtype.hpp"

namespace query_engine {

// The dtype that holds values of an engine type, by its type id alone: a
// DECIMAL of any width is float64, a HUGEINT int64, a JSON VARCHAR object.
// duckdb::NotImplementedException "Unsupported DuckDB type: <type>" for the
// rest (INTERVAL, TIME WITH TIME ZONE, UHUGEINT, LIST, STRUCT, ...).
nd::dtype engine_dtype(const duckdb::LogicalType& type);

// The body of octet_length(VARCHAR) and length(BLOB): each value's length in
// bytes as BIGINT; NULL stays NULL, a constant input gives a constant result.
void byte_length_kernel(duckdb::Vector& input, duckdb::idx_t count, duckdb::Vector& result);

} // namespace query_engine
