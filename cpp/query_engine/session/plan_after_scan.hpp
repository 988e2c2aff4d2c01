#pragma once

// What a physical plan runs once its scan is done. The scan is where a query
// over many rows spends its time, on every engine thread it has; in a plan
// of one scan feeding projections, filters and aggregates of few groups, all
// that is left after it are the aggregates' final states and the result's
// collection, a few tasks of one thread each. Such a plan's helpers may then
// go as soon as the scan has handed out its last block (see
// engine_threads.hpp).

namespace duckdb {
class PhysicalOperator;
} // namespace duckdb

namespace query_engine {

// Whether the plan under `root` is a chain of projections, filters,
// perfect-hash groupings and aggregates without DISTINCT, each over the
// next, down to one table scan: no join, sort, window, limit, hash grouping
// or distinct aggregate, whose later steps run on several threads. Walks at
// most a few dozen operators, without recursion; a longer chain is not one.
[[nodiscard]] bool runs_nothing_parallel_after_its_scan(const duckdb::PhysicalOperator& root);

} // namespace query_engine
