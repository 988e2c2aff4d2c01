#pragma once

// DuckDB's column types and vectors as this system's column types and
// arrays. Dates, times and timestamps keep DuckDB's stored integer (days for
// a date, microseconds for a time, the timestamp's own unit); their unit and
// time zone are not kept.

#include <cstdint>

#include <duckdb.h>

#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace morvenic_api {

// The column type of a DuckDB type: a scalar of the mapped dtype, or one
// dimension of dynamic extent for a list. `morvenic_api::exception`
// "Unsupported Arrow type: {}" for a type with no mapping.
morvenic_core::type column_type_from_duckdb(duckdb_logical_type type);

// Rows [first, first + count) of a flat vector of `type`, one element per
// row; a null row is 0, false, "" or, for a list, an empty array of
// the element dtype.
nd::array array_from_duckdb(duckdb_vector vector, duckdb_logical_type type, std::uint64_t first, std::uint64_t count);

} // namespace morvenic_api
