#pragma once

// The execution contexts that reduce a statement to one clause and hand it
// to a batch pass: ordering alone, grouping alone, and the full pass over
// every row. Each returns as soon as its pass is started; the conversion of
// the pass's caches into results runs where the pass ends.

#include <vector>

#include "async/promise.hpp"
#include "query_core/order_functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// ORDER BY alone: every row's key ordered, one ordered result per parameter
// set. The direction is carried to the output, never applied here.
// `missing` are the key's missing flags where it needs them (see
// `query_core::statement::order_missing`).
async::promise<icm::vector<query_result>> run_order_only(query_core::order_functor order, bool descending,
                                                         const parsing_context& context, const table& t,
                                                         const data_flow& flow,
                                                         query_core::generic_functor<int> missing = {});

// GROUP BY alone: one computed result per parameter set.
async::promise<icm::vector<query_result>> run_group_only(const query_core::statement& s, const parsing_context& context,
                                                         const table& t, const data_flow& flow);

// Every clause over every row: one computed result per parameter set.
async::promise<icm::vector<query_result>> run_full_linear_scan(const query_core::statement& s,
                                                               const parsing_context& context, const table& t,
                                                               const data_flow& flow);

// Each cache moved into a result of the ordered (computed) kind, in order.
icm::vector<query_result> order_results_to_query_results(icm::vector<order_cache> caches);
icm::vector<query_result> group_results_to_query_results(icm::vector<computed_cache> caches);

} // namespace sqx::impl
