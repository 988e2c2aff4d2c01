#pragma once

// The optimizer pass that hands ORDER BY ... LIMIT requests to the scan.
// It recognises, in the final logical plan, a TOP_N ordered by a similarity
// function of a scan column and a constant (or by a plain scan column) and,
// when the column's index can answer, records the request in the scan's
// bind data; the scan then asks the index for the best rows instead of
// producing every row. The plan is not changed: the engine's TOP_N still
// sorts and limits what the scan emits.
//
// The index answers over the whole column, so the request is recorded only
// when nothing between the scan and the TOP_N can remove a row: no FILTER,
// join or other operator but projections, no complex filter taken over by
// the scan, and no table filter but the engine's own dynamic top-n filter
// (which only skips rows that cannot enter the result). Otherwise the plain
// plan runs and LIMIT returns LIMIT rows whenever they exist.

#include <cstdint>
#include <utility>

#include "duckdb/optimizer/optimizer_extension.hpp"
#include "duckdb/planner/logical_operator.hpp"

namespace duckdb {
class LogicalGet;
}

namespace query_engine {

// The optimize function of the pass. Never fails a query: an unmet
// condition, or any exception while a TOP_N is examined, leaves the plan and
// the bind data as they were.
void push_down_topk(duckdb::OptimizerExtensionInput& input, duckdb::unique_ptr<duckdb::LogicalOperator>& plan);

// The `morvenic_scan` GET and its column behind the binding (table_index,
// column_index), looking through projections; (null, -1) when the binding
// does not lead to such a scan column.
std::pair<duckdb::LogicalGet*, std::int64_t> resolve_scan_column(duckdb::LogicalOperator& root,
                                                                 duckdb::idx_t table_index, duckdb::idx_t column_index);

// The pass as an optimizer extension.
duckdb::OptimizerExtension make_topk_extension();

} // namespace query_engine
