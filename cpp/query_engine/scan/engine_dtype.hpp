#pragma once

#include "duckdb/common/types.hpp"
#include "nd/values/dtype.hpp"

namespace query_engine {

// The dtype that holds values of an engine type, by its id: temporal types
// keep their stored integer (days, microseconds, the timestamp's unit),
// DECIMAL becomes float64, HUGEINT int64, VARCHAR with the JSON alias object.
// duckdb::NotImplementedException "Unsupported DuckDB type: <name>" for every
// other id (lists included: their element type is asked instead).
nd::dtype engine_dtype(const duckdb::LogicalType& type);

} // namespace query_engine
