#pragma once

// The side road of statements that a column index answers: the index that
// serves an ORDER BY, the index top-k search and its answers as ordered
// records and the index lookups of WHERE predicates. The constant query
// value (search sample) of a two-argument order function is read in
// query_core/search_sample.hpp, where the indexes reach it too.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/search_sample.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/order_value.hpp"
#include "sqx/flow/query_result_cache.hpp"

namespace sqx::impl {

using order_cache = query_result_cache<order_t<long>>;

// The index of the view's column named like the one column the request's
// ORDER BY expression reads (by name only: a view has no aliases), whose
// holder can order by the request; the first such column in column order.
// Nothing when the expression reads no column or more than one.
std::shared_ptr<query_core::index_holder> find_order_index_in_view(const query_core::top_k_request& request,
                                                                   const heimdall::dataset_view& view);

// The same over the FROM sources, by the qualified column: a column written
// with an alias is looked up in that source only (nothing for an unknown
// alias); an unqualified one in every source in alias order, the first
// serving index winning.
std::shared_ptr<query_core::index_holder> find_order_index(const query_core::top_k_request& request,
                                                           const table& sources);

// The same, under the name the strategies call it by.
inline std::shared_ptr<query_core::index_holder> find_index_for_request(const query_core::top_k_request& request,
                                                                        const table& sources)
{
    return find_order_index(request, sources);
}

// The top-k search of the index that serves the request: reads the DATA
// samples first (errors of `fetch_referenced_samples` thrown at once), then
// on the main queue asks the index for the request's answers restricted to
// `allowed_rows` (none: every row), and converts them into ordered records
// on the general pool. One cache per answer, in answer order. Without a
// serving index the promise fails with sqx::exception "No index can order
// by the query's ORDER BY expression." instead of searching.
async::promise<icm::vector<order_cache>> index_top_k(const std::vector<query_core::data_reference>& references,
                                                     const table& sources, query_core::top_k_request request,
                                                     std::shared_ptr<const icm::roaring> allowed_rows);

// The same with the DATA samples of a parsing context.
inline async::promise<icm::vector<order_cache>> compute_index_top_k(const parsing_context& context,
                                                                    const table& sources,
                                                                    query_core::top_k_request request,
                                                                    std::shared_ptr<const icm::roaring> allowed_rows)
{
    return index_top_k(context.data_calls, sources, std::move(request), std::move(allowed_rows));
}

// Index answers as ordered records: record i of cache k is (score i as a
// float, row i) of answer k, the positions sorted ascending by score, ties
// in answer order. Fails with nd::non_numeric_dtype for scores that are not
// numbers and with sqx::exception "The index returned {} scores for {}
// rows." when scores are missing.
icm::vector<order_cache> index_results_to_order_caches(icm::vector<query_core::query_result> answers);

// The same, under the name the strategies call it by.
inline icm::vector<order_cache> top_k_results_to_order_caches(icm::vector<query_core::query_result> answers)
{
    return index_results_to_order_caches(std::move(answers));
}

// The index lookups of a WHERE predicate, chained on the DATA samples: once
// they arrive (on the main queue) the index runs the text or value lookup;
// its row sets are the result. A failed fetch fails the lookup without
// asking the index; an exception of the index becomes the error. The
// continuation keeps the index and `keep_alive` (the view the index belongs
// to) until it has run.
async::promise<icm::vector<icm::roaring>> run_text_index_search(async::promise<query_core::data_map> fetched,
                                                                std::shared_ptr<query_core::index_holder> index,
                                                                query_core::text_search_info info,
                                                                std::shared_ptr<heimdall::dataset_view> keep_alive);
async::promise<icm::vector<icm::roaring>> run_value_index_search(async::promise<query_core::data_map> fetched,
                                                                 std::shared_ptr<query_core::index_holder> index,
                                                                 query_core::inverted_index_search_info info,
                                                                 std::shared_ptr<heimdall::dataset_view> keep_alive);

} // namespace sqx::impl
