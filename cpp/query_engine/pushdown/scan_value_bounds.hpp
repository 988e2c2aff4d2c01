#pragma once

// The value bounds the scan hands the engine as column statistics. The
// engine trusts them far: it prunes filters and sizes fixed-range grouping
// tables by them, and a value outside them would give wrong results or
// worse. So they are given only for integer columns whose stored records
// vouch for every row, and every block the scan produces is checked against
// what was given: a block outside them fails the query.

#include <cstdint>
#include <optional>
#include <string>

#include "duckdb/common/types.hpp"
#include "duckdb/common/types/vector.hpp"
#include "duckdb/storage/statistics/base_statistics.hpp"
#include "heimdall/column_view.hpp"

namespace query_engine {

struct scan_column_bounds {
    // Within +-2^53, so exact both as 64-bit integers and as doubles.
    std::int64_t low = 0;
    std::int64_t high = 0;
    bool may_hold_null = true;
};

// The bounds of a column of this engine type, from the column view's own;
// none for other types or bounds that do not fit it exactly.
std::optional<scan_column_bounds> engine_bounds(const duckdb::LogicalType& type, const heimdall::column_view& column);

// The engine's statistics for those bounds.
duckdb::BaseStatistics bounded_statistics(const duckdb::LogicalType& type, const scan_column_bounds& bounds);

// Whether every value of the first `rows` rows of the vector lies within the
// bounds (and, when they say so, none is NULL).
bool within_bounds(const scan_column_bounds& bounds, duckdb::Vector& vector, duckdb::idx_t rows);

// The error of a block outside the bounds given at planning.
std::string bounds_changed_message(const std::string& table, const std::string& column);

} // namespace query_engine
