#pragma once

// WHERE ... ORDER BY ... LIMIT with an index that can order: the statement
// without its ordering runs first as a predicate-only query; then, per
// parameter row, the rows it selected are ordered through the index
// restricted to them or, when at most 9 rows passed, by computing the ORDER
// BY over those rows alone. BM25 and MMR similarity orderings always go
// through the index. Every stage owns copies of what it reads.

#include <cstdint>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// At most this many selected rows are ordered directly.
inline constexpr std::size_t direct_order_rows = 9;

// Whether the ORDER BY is a BM25_SIMILARITY or MMR_SIMILARITY call on a
// named column, which only the index can rank.
bool similarity_order_flag(const query_core::statement& s);

// The predicate-only context over the filter statement, once its own
// parsing context is ready: one filter result per parameter row.
async::promise<icm::vector<query_result>> run_filter_stage(const query_core::statement& filter_statement,
                                                           parsing_context ctx, const table& t, const data_flow& flow);

// The order-only context over the few selected rows (`restricted` shows
// exactly them, in `selection` order), then the best of them through
// OFFSET + LIMIT, with their source rows.
async::promise<query_result> order_selected_rows(const query_core::statement& order_statement, parsing_context ctx,
                                                 const table& restricted, const icm::index_mapping_t<long>& selection,
                                                 const data_flow& flow);

// The ordered result of the first order cache of an index search; an empty
// vector fails with sqx::exception.
query_result first_order_result(icm::vector<order_cache> caches);

// The second stage: one ordered result per filter result, in order. A
// filter result of a kind that selects no rows is refused with sqx::exception "Filter
// query result should be a bit vector, index mapping, or roaring bitmap".
async::promise<icm::vector<query_result>> top_k_over_filter_results(icm::vector<query_result> filter_results,
                                                                    const query_core::statement& s,
                                                                    const parsing_context& ctx, const table& t,
                                                                    bool similarity, const data_flow& flow);

// The top_k_with_filter context: one ordered result per parameter row.
async::promise<icm::vector<query_result>> run_top_k_with_filter(const query_core::statement& s,
                                                                const parsing_context& ctx, const table& t,
                                                                const data_flow& flow);

} // namespace sqx::impl
