#pragma once

// The ORDER BY ... LIMIT requests the scan hands to a column's index, and
// the views of the rows the index answers with. Shared by the top-k pass,
// which asks whether an index can answer, and by the scan's row selection,
// which runs the request.

#include <cstdint>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/index_holder.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"

namespace query_engine {

// ORDER BY <metric>(column, query) LIMIT limit; "L2_NORM" orders by
// L2_NORM(column - query) instead. `metric` is "COSINE_SIMILARITY",
// "BM25_SIMILARITY" or "L2_NORM". The limit keeps its low 32 bits.
query_core::top_k_request make_similarity_order_request(const std::string& column, const nd::array& query,
                                                        std::int64_t limit, const std::string& metric, bool descending);

// ORDER BY column LIMIT limit.
query_core::top_k_request make_column_order_request(const std::string& column, std::int64_t limit, bool descending);

// Whether the index of the view's column at `position` can order by that
// column: false for a limit below 1 (the index is not asked) and for a
// column without an index.
bool column_index_can_order(heimdall::dataset_view& view, std::int32_t position, std::int64_t limit, bool descending);

// The holder's top-k answer for `request`, restricted to `allowed_rows`
// when given. Runs once; a throwing holder fails the promise.
async::promise<icm::vector<query_core::query_result>> run_index_top_k(std::shared_ptr<query_core::index_holder> index,
                                                                      query_core::top_k_request request,
                                                                      std::shared_ptr<const icm::roaring> allowed_rows);

// The source's rows of the first answer, in the order the index returned
// them; no rows for an empty answer.
std::shared_ptr<heimdall::dataset_view> view_of_result_rows(const std::shared_ptr<heimdall::dataset_view>& source,
                                                            icm::vector<query_core::query_result> answer);

// The same, sorted by the answer's scores (read as float32): highest first
// when `descending`. Fails when there are fewer scores than rows.
std::shared_ptr<heimdall::dataset_view>
view_of_result_rows_by_score(const std::shared_ptr<heimdall::dataset_view>& source,
                             icm::vector<query_core::query_result> answer, bool descending);

} // namespace query_engine
