/*
 * Turns an ORDER BY with a limit over one column into a top-k request for that column's index, and
 * the index's answer back into a view of the source's rows. Both kinds of request are finished by
 * one helper, so they narrow the limit and set the direction and configuration alike. The answer
 * of a run then goes to one of two view builders: one keeps the order of the rows as answered, the
 * other sorts them by score first. Nothing is kept between calls.
 */
#include "query_engine/pushdown/index_order_requests.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/eval.hpp"
#include "query_core/exception.hpp"
#include "query_core/expr.hpp"

namespace query_engine {

namespace {

// Going through unsigned types makes the narrowing a plain cut to the low 32 bits: a limit of
// 4294967297 is sent as 1.
query_core::top_k_request order_request(query_core::expr order, std::int64_t limit, bool descending)
{
    query_core::top_k_request request;
    request.order = std::move(order);
    // The index takes a 32-bit limit: the caller's limit keeps its low bits.
    request.limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(limit)));
    request.descending = descending ? 1 : 0;
    request.config = query_core::search_config::default_config();
    return request;
}

query_core::expr column_reference(const std::string& name)
{
    return query_core::column_expr{name, {}};
}

std::shared_ptr<heimdall::dataset_view> view_of_rows(const std::shared_ptr<heimdall::dataset_view>& source,
                                                     icm::vector<long> rows)
{
    // The emptiness test runs before the move, so `rows` is still intact when it is read; an empty
    // selection gets a default mapping instead of a list.
    const auto mapping =
        rows.empty() ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::list(std::move(rows));
    return heimdall_common::make_chained_dataset(source, mapping);
}

} // namespace

query_core::top_k_request make_similarity_order_request(const std::string& column, const nd::array& query,
                                                        std::int64_t limit, const std::string& metric, bool descending)
{
    query_core::expr_vector arguments;
    if (metric == "L2_NORM") {
        arguments.push_back(query_core::make_binary(query_core::binary_op::subtract, column_reference(column),
                                                    query_core::expr(query)));
    } else {
        arguments.push_back(column_reference(column));
        arguments.push_back(query_core::expr(query));
    }
    std::string name = metric;
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold for bytes beyond ASCII.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return order_request(query_core::make_function(std::move(name), std::move(arguments)), limit, descending);
}

query_core::top_k_request make_column_order_request(const std::string& column, std::int64_t limit, bool descending)
{
    return order_request(column_reference(column), limit, descending);
}

bool column_index_can_order(heimdall::dataset_view& view, std::int32_t position, std::int64_t limit, bool descending)
{
    // The position is checked before it is used to fetch the column view below.
    if (limit < 1 || position < 0 || position >= view.columns_count()) {
        return false;
    }
    const auto index = view.get_column_view(position)->index_holder();
    if (!index) {
        return false;
    }
    // The name is looked up in the schema by the same position, so that is checked against the
    // schema's own size as well.
    const auto schema = view.schema();
    if (static_cast<std::size_t>(position) >= schema->size()) {
        return false;
    }
    const auto& name = (*schema)[static_cast<std::size_t>(position)].name;
    return index->can_order_by(make_column_order_request(name, limit, descending));
}

async::promise<icm::vector<query_core::query_result>> run_index_top_k(std::shared_ptr<query_core::index_holder> index,
                                                                      query_core::top_k_request request,
                                                                      std::shared_ptr<const icm::roaring> allowed_rows)
{
    // An exception thrown by the call itself becomes a failed promise, so the caller meets it in
    // the same place as a failure while the promise runs. `index` is dereferenced unchecked and
    // must not be null.
    try {
        return index->top_k(request, query_core::bound_values{}, std::move(allowed_rows));
    } catch (...) {
        return async::make_error_promise<icm::vector<query_core::query_result>>(std::current_exception());
    }
}

std::shared_ptr<heimdall::dataset_view> view_of_result_rows(const std::shared_ptr<heimdall::dataset_view>& source,
                                                            icm::vector<query_core::query_result> answer)
{
    icm::vector<long> rows;
    if (!answer.empty()) {
        rows = answer.front().rows.materialize();
    }
    return view_of_rows(source, std::move(rows));
}

std::shared_ptr<heimdall::dataset_view>
view_of_result_rows_by_score(const std::shared_ptr<heimdall::dataset_view>& source,
                             icm::vector<query_core::query_result> answer, bool descending)
{
    icm::vector<long> rows;
    if (!answer.empty()) {
        const auto& first = answer.front();
        const std::size_t n = first.rows.size();
        std::vector<std::pair<double, long>> scored;
        scored.reserve(n);
        // With no rows the scores are not evaluated at all, and the view comes out empty.
        if (n != 0) {
            const nd::array scores = nd::eval(first.scores);
            // A null score array counts as zero scores, so it ends in the exception below instead
            // of being read. Surplus scores are ignored: 3 rows with 5 scores use the first 3.
            const std::uint64_t available = scores.is_null() ? 0 : scores.volume();
            if (available < n) {
                throw query_core::exception("The index returned " + std::to_string(available) + " scores for " +
                                            std::to_string(n) + " rows.");
            }
            std::size_t i = 0;
            // Scores and rows are matched by place: the i-th score belongs to the i-th row listed.
            for (const long row : first.rows) {
                scored.emplace_back(static_cast<double>(scores.value<float>(i)), row);
                ++i;
            }
        }
        // Rows 7, 2, 9 scored 0.5, 0.9, 0.1 become 2, 7, 9 when descending and 9, 7, 2 otherwise.
        // std::sort is not stable, so rows of equal score may come out in either order.
        if (descending) {
            std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        } else {
            std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        rows.reserve(n);
        for (const auto& [score, row] : scored) {
            rows.push_back(row);
        }
    }
    return view_of_rows(source, std::move(rows));
}

} // namespace query_engine
