#pragma once

// The search of one WHERE leaf in a column index: once the DATA samples the
// statement reads are fetched, the index answers the lookup with one row
// set per lookup list, spread to one per parameter set when the lookup
// takes no parameter. Runs on the main queue; a failed fetch or search
// fails the row sets and nothing falls back to a scan.

#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/search_requests.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"

namespace sqx::impl {

// `owner` is the view whose column holds the index; it is kept until the
// search has run. A null index is refused with sqx::exception "No index answers the
// predicate on column '{}'.".
async::promise<icm::vector<query_result>> search_index(const parsing_context& context, const table& t,
                                                       query_core::text_search_info info,
                                                       std::shared_ptr<query_core::index_holder> index,
                                                       std::shared_ptr<heimdall::dataset_view> owner,
                                                       const data_flow& flow);
async::promise<icm::vector<query_result>> search_index(const parsing_context& context, const table& t,
                                                       query_core::inverted_index_search_info info,
                                                       std::shared_ptr<query_core::index_holder> index,
                                                       std::shared_ptr<heimdall::dataset_view> owner,
                                                       const data_flow& flow);

// `results` as one entry per parameter set: a single entry is shared by
// all `sets`; other counts are handed on as they are.
icm::vector<query_result> spread_over_parameter_sets(icm::vector<query_result> results, std::size_t sets);

} // namespace sqx::impl
