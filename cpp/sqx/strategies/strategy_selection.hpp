#pragma once

// The choice of the execution context of a compiled statement and the start
// of that context. The choice reads only which clauses the statement has,
// how many sources its table has and, for ORDER BY ... LIMIT, whether an
// index answers the ordering; no row is read. It logs "Execution context -
// {name}" at debug level under "morvenic.sqx" before the context starts.

#include <memory>
#include <string_view>
#include <vector>

#include "async/promise.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// In the order in which they are tested.
enum class execution_context {
    no_compute,
    only_predicate,
    only_order_by,
    only_group_by,
    top_k,
    top_k_with_filter,
    filter_first,
    full_linear_scan,
};

// The name the log line carries ("filter_first" writes no line).
std::string_view execution_context_name(execution_context c) noexcept;

// The clause markers of a statement.
bool has_where(const query_core::statement& s) noexcept;
bool has_order_by(const query_core::statement& s) noexcept;
bool has_sample_by(const query_core::statement& s) noexcept;
bool has_group_by(const query_core::statement& s) noexcept;
bool has_ungroup_by(const query_core::statement& s) noexcept;

// The context tests.
bool is_no_compute(const query_core::statement& s) noexcept;
bool is_only_order_by(const query_core::statement& s, const table& t) noexcept;
bool is_only_group_by(const query_core::statement& s, const table& t) noexcept;
// ORDER BY with a LIMIT (k > 0) that an index of one of the sources
// answers, with indexes allowed, and without GROUP BY, SAMPLE BY or UNGROUP
// BY, which an index ordering would drop.
bool is_top_k(const query_core::statement& s, const parsing_context& context, const table& t, const data_flow& flow);
bool is_top_k_with_filter(const query_core::statement& s, const parsing_context& context, const table& t,
                          const data_flow& flow);

// The first context whose test holds, in the fixed order.
execution_context choose_execution_context(const query_core::statement& s, const parsing_context& context,
                                           const table& t, const data_flow& flow);

// The row window of a statement without computed clauses, one result per
// parameter set: all rows, or the slice OFFSET to OFFSET + rows over the
// shortest source.
icm::vector<query_result> no_compute_results(const query_core::statement& s, const parsing_context& context,
                                             const table& t);

// Chooses, logs and starts the context; one output table per parameter set.
// Errors of the choice and of starting the context are thrown; errors of
// the context's stages fail the promise.
async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s,
                                                            const parsing_context& context, const table& t,
                                                            const data_flow& flow);
// The same over a statement its caller shares, which the output step then
// holds instead of a copy.
async::promise<icm::vector<table>> select_execution_context(std::shared_ptr<const query_core::statement> s,
                                                            const parsing_context& context, const table& t,
                                                            const data_flow& flow);
// The same over the process's data flow.
async::promise<icm::vector<table>> select_execution_context(const query_core::statement& s,
                                                            const parsing_context& context, const table& t);

// The output tables of per-parameter-set results, built where the results
// settle, from the shared statement and a copy of the table.
async::promise<icm::vector<table>> output_continuation(async::promise<icm::vector<query_result>> results,
                                                       std::shared_ptr<const query_core::statement> s, const table& t,
                                                       const data_flow& flow);

} // namespace sqx::impl
