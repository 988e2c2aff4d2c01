#pragma once

// The filters of a `morvenic_scan` that the scan takes over from the engine:
// the engine's complex filters (captured while the plan is optimised) and
// the simple filters it pushes at global initialisation, which become index
// searches, string-list matches or the residual filter the scan evaluates.

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "nd/values/array.hpp"

namespace query_engine {

// Rewrites the tree in place (the root too: a boolean column is a filter of
// its own). Rewrites every column reference of the scan's own table (depth
// 0, a binding inside the get's column ids) into a reference to the source
// column id, and adds those ids to `ids`. False when any other column
// reference is met (every child is still visited), or a virtual column.
bool morvenic_scan_rewrite_filter_columns(duckdb::unique_ptr<duckdb::Expression>& expression,
                                          const duckdb::LogicalGet& get, std::unordered_set<std::int32_t>& ids);

// Rewrites, in place, references to source column ids into references to
// their first position in `column_ids`, and adds those positions to
// `positions`. False when a referenced column is not projected.
bool morvenic_scan_remap_filter_positions(duckdb::unique_ptr<duckdb::Expression>& expression,
                                          const std::vector<duckdb::column_t>& column_ids,
                                          std::unordered_set<std::int32_t>& positions);

// A pushed constant as the value an index looks up: numbers and booleans as
// scalars of the column's dtype, text as a str array. Nothing for NULL, NaN,
// JSON and every other type, which the scan then filters itself: an index
// compares in its column's dtype, and only these map onto it exactly.
std::optional<nd::array> index_search_value(const duckdb::Value& value);

} // namespace query_engine
