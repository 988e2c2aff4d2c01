#pragma once

// ORDER BY ... LIMIT answered by a column index: the request the index is
// asked, the search once the statement's referenced values are fetched, and
// the conversion of the scored rows into order caches whose keys are the
// scores. The top_k context runs it over every row; the top-k with a filter
// runs it restricted to the rows its filter selected.

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// The statement's top-k request with k = OFFSET + LIMIT, saturating at the
// largest 32-bit count: the output skips OFFSET of the rows the index
// returns, so the index must return them too. The parameter rows are the
// context's. The empty request (k 0) without ORDER BY or without LIMIT.
query_core::top_k_request make_index_top_k_request(const query_core::statement& s, const parsing_context& ctx);

// One order cache per answer, in order: an entry per returned row (key: its
// score as a 32-bit float, row: the returned row), ordered by ascending
// score, equal scores in returned order.
icm::vector<order_cache> top_k_results_to_order_caches(icm::vector<query_core::query_result> answers);

// Hands the request, the fetched values and the row restriction (null for
// none) to the index and converts its answer on the general background
// queue. An exception of the index's call fails the promise.
async::promise<icm::vector<order_cache>> search_index_top_k(query_core::bound_values values,
                                                            const query_core::top_k_request& request,
                                                            std::shared_ptr<query_core::index_holder> index,
                                                            std::shared_ptr<const icm::roaring> allowed_rows);

// Fetches the context's referenced values, then searches the index of the
// table that orders by the request (found before the fetch starts; none
// found fails with sqx::exception). One order cache per parameter row of
// the request.
async::promise<icm::vector<order_cache>> compute_index_top_k(const parsing_context& ctx, const table& t,
                                                             const query_core::top_k_request& request,
                                                             std::shared_ptr<const icm::roaring> allowed_rows,
                                                             const data_flow& flow);

// The top_k context: one ordered result per parameter row.
async::promise<icm::vector<query_result>> run_index_top_k(const query_core::statement& s, const parsing_context& ctx,
                                                          const table& t, const data_flow& flow);

} // namespace sqx::impl
