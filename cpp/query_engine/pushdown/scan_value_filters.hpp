#pragma once

// The comparisons of a plain numeric column with a constant, taken out of the
// scan's residual filter and evaluated on the block's values in one tight
// pass each, instead of through the engine's expression executor (whose float
// comparisons call out per row). The rows they keep are exactly the
// engine's: NULL never passes, and NaN is equal to itself and above every
// other value.

#include <cstdint>
#include <memory>
#include <vector>

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/selection_vector.hpp"
#include "duckdb/planner/expression.hpp"

namespace query_engine {

// `column comparison constant` for the column at chunk position `position`.
struct scan_value_filter {
    duckdb::idx_t position = 0;
    duckdb::ExpressionType comparison = duckdb::ExpressionType::INVALID;
    duckdb::PhysicalType physical = duckdb::PhysicalType::INVALID;
    // The constant as the column's physical type, in the first bytes.
    alignas(8) std::uint8_t constant[8] = {};
};

// `column comparison constant` for the column of engine type `type` at chunk
// position `position` as a value filter; false (and `filter` unusable) when
// the comparison, the type or the constant is not one a value filter tests.
bool make_value_filter(duckdb::idx_t position, const duckdb::LogicalType& type, duckdb::ExpressionType comparison,
                       const duckdb::Value& constant, scan_value_filter& filter);

// Splits a residual filter (an AND of parts, or one part): each part that
// compares a reference to a numeric column with a non-NULL constant of the
// same type becomes a value filter appended to `filters`; what is left is
// returned as one expression (a copy), or null when nothing is. A comparison
// the expression holds more than once is appended once.
std::unique_ptr<duckdb::Expression> split_value_filters(const duckdb::Expression& expression,
                                                        std::vector<scan_value_filter>& filters);

// The rows of `chunk` that pass every filter, in ascending order, written to
// `selection`, which holds at least chunk.size() entries; returns their
// number. `filters` must not be empty.
duckdb::idx_t select_value_filters(const std::vector<scan_value_filter>& filters, duckdb::DataChunk& chunk,
                                   duckdb::SelectionVector& selection);

} // namespace query_engine
