#include "query_engine/session/plan_after_scan.hpp"

#include <cstddef>

#include "duckdb/execution/operator/aggregate/physical_ungrouped_aggregate.hpp"
#include "duckdb/execution/physical_operator.hpp"

namespace query_engine {

namespace {

// Beyond this many operators a plan is not looked at further.
constexpr std::size_t chain_limit = 32;

} // namespace

bool runs_nothing_parallel_after_its_scan(const duckdb::PhysicalOperator& root)
{
    using duckdb::PhysicalOperatorType;
    const duckdb::PhysicalOperator* op = &root;
    for (std::size_t depth = 0; depth < chain_limit; ++depth) {
        const auto children = op->GetChildren();
        switch (op->type) {
        case PhysicalOperatorType::TABLE_SCAN: return children.empty();
        case PhysicalOperatorType::PROJECTION:
        case PhysicalOperatorType::FILTER:
        // A perfect-hash grouping holds a few thousand groups at most: its
        // final states are read by one task.
        case PhysicalOperatorType::PERFECT_HASH_GROUP_BY: break;
        case PhysicalOperatorType::UNGROUPED_AGGREGATE:
            // The distinct values of a DISTINCT aggregate are gathered in
            // hash tables that are finished in parallel.
            if (op->Cast<duckdb::PhysicalUngroupedAggregate>().distinct_data) {
                return false;
            }
            break;
        default: return false;
        }
        if (children.size() != 1) {
            return false;
        }
        op = &children.front().get();
    }
    return false;
}

} // namespace query_engine
