/*
 * Lets a column index answer ORDER BY with LIMIT. Control goes from run_index_top_k to
 * compute_index_top_k, which finds the index and then fetches the referenced values, and on to
 * search_index_top_k, which queries the index and has its scored rows converted into sorted order
 * caches. The caches finally become query results. The request has to be complete before the
 * search, as it carries both the row count and the parameter rows.
 */
#include "sqx/strategies/strategy_index_top_k.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "icm/vector.hpp"
#include "nd/values/eval.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/flow/strategy_reduction.hpp"
#include "sqx/strategies/strategy_contexts.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace sqx::impl {

namespace {

using async::targets::here;
using async::targets::main_queue;

// Answers of at most this many rows in all are sorted on the thread that
// receives them.
constexpr std::size_t rows_sorted_in_place = 4096;

// Sums over all answers because they are converted together, in one go on one thread.
std::size_t answer_rows(const icm::vector<query_core::query_result>& answers)
{
    std::size_t rows = 0;
    for (const auto& answer : answers) {
        rows += answer.rows.size();
    }
    return rows;
}

float score_at(const nd::array& scores, std::size_t i)
{
    // Scores can come as one value per row or with a further dimension; in the second case the
    // first value of row i is its score.
    if (scores.shape().size() <= 1) {
        return scores.value<float>(i);
    }
    return scores[i].value<float>(0);
}

// The key of row i: a float score, or, for an index that hands back the
// rows' own values (a plain column order), the value in a type that keeps
// it exact.
void set_key(order_value& key, const nd::array& scores, std::size_t i)
{
    switch (scores.dtype()) {
    // As 32-bit floats, 16777216 and 16777217 would become the same key and their order would be
    // lost.
    case nd::dtype::int64: key.emplace<std::int64_t>(scores.value<std::int64_t>(i)); return;
    case nd::dtype::uint64: key.emplace<std::uint64_t>(scores.value<std::uint64_t>(i)); return;
    case nd::dtype::float64: key.emplace<double>(scores.value<double>(i)); return;
    case nd::dtype::str: {
        const nd::array element = scores[i];
        const auto bytes = element.data();
        // The bytes are copied into the key's own string, so the key stays valid after the array
        // element is gone.
        key.emplace<std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    default: key.emplace<float>(score_at(scores, i));
    }
}

} // namespace

query_core::top_k_request make_index_top_k_request(const query_core::statement& s, const parsing_context& ctx)
{
    auto request = make_top_k_request(s, ctx.options);
    // A limit of 0 marks the empty request and is left alone; otherwise an OFFSET alone could turn
    // it into a real search.
    if (request.limit > 0) {
        // OFFSET 20 with LIMIT 10 asks the index for 30 rows. The clamp is done in 64 bits before
        // the cast, because a sum of 2147483648 would not fit the 32-bit limit.
        request.limit = static_cast<std::int32_t>(
            std::min<std::int64_t>(rows_through_limit(s), std::numeric_limits<std::int32_t>::max()));
    }
    request.parameters = ctx.parameters;
    return request;
}

icm::vector<order_cache> top_k_results_to_order_caches(icm::vector<query_core::query_result> answers)
{
    icm::vector<order_cache> caches;
    caches.reserve(answers.size());
    for (auto& answer : answers) {
        order_cache cache;
        const auto n = answer.rows.size();
        if (n > 0) {
            // Scores other than strings are evaluated once here, before set_key reads them element
            // by element.
            const nd::array scores = answer.scores.dtype() == nd::dtype::str ? answer.scores : nd::eval(answer.scores);
            cache.records.resize(n);
            std::size_t i = 0;
            for (const long row : answer.rows) {
                // Scores and rows are parallel: score i belongs to the i-th returned row, so i
                // must advance with the row loop.
                set_key(cache.records[i].value, scores, i);
                cache.records[i].row = row;
                ++i;
            }
            cache.positions.resize(n);
            // The positions start as the returned order, 0 to n - 1, and both they and the records
            // must be filled in before the cache is sorted.
            std::iota(cache.positions.begin(), cache.positions.end(), std::int64_t{0});
            sort_order_by_key(cache);
        }
        // An answer without rows still adds its empty cache, so cache k keeps belonging to answer
        // k.
        caches.push_back(std::move(cache));
    }
    return caches;
}

async::promise<icm::vector<order_cache>> search_index_top_k(query_core::bound_values values,
                                                            const query_core::top_k_request& request,
                                                            std::shared_ptr<query_core::index_holder> index,
                                                            std::shared_ptr<const icm::roaring> allowed_rows)
{
    try {
        if (!index) {
            // Thrown inside the try, so a null index reaches the caller as a failed promise, as
            // does an exception from the index's own call.
            throw sqx::exception("No index orders by the ORDER BY expression.");
        }
        // A few answers are sorted where they arrive: the hop to a worker
        // and back to the main queue costs more than sorting them.
        return index->top_k(request, values, std::move(allowed_rows))
            .then(
                [](icm::vector<query_core::query_result> answers) {
                    const auto workers = async::general_bg_queue();
                    // Without a background queue the conversion happens here whatever the size.
                    // With one, four answers of 1000 rows stay on this thread, while five, 5000
                    // rows in all, go to a worker.
                    if (!workers || answer_rows(answers) <= rows_sorted_in_place) {
                        return async::make_fulfilled_promise(top_k_results_to_order_caches(std::move(answers)));
                    }
                    return async::run_on_bg_queue(
                        workers,
                        [answers = std::move(answers)]() mutable {
                            return top_k_results_to_order_caches(std::move(answers));
                        },
                        async::urgent_priority);
                },
                here());
    } catch (...) {
        return async::make_error_promise<icm::vector<order_cache>>(std::current_exception());
    }
}

async::promise<icm::vector<order_cache>> compute_index_top_k(const parsing_context& ctx, const table& t,
                                                             const query_core::top_k_request& request,
                                                             std::shared_ptr<const icm::roaring> allowed_rows,
                                                             const data_flow& flow)
{
    require_operation(static_cast<bool>(flow.find_index_for_request), "find_index_for_request");
    // Needed even when the statement has no data calls, because the fetch below is made in either
    // case.
    require_operation(static_cast<bool>(flow.fetch_data_references), "fetch_data_references");
    auto index = flow.find_index_for_request(request, t);
    // Checked before the fetch, so no values are read for a search that cannot run. This one is
    // thrown to the caller directly, not delivered through a promise.
    if (!index) {
        throw sqx::exception("No index orders by the ORDER BY expression.");
    }
    // The continuation holds its own copy of the request: run_index_top_k passes a local that is
    // gone once it returns, which can be before the values arrive. The index and the allowed rows
    // are kept alive by shared pointers in the same way.
    return flow.fetch_data_references(ctx.data_calls, t)
        .then(
            [request, index = std::move(index), allowed_rows = std::move(allowed_rows),
             cancelled = ctx.run_cancelled](query_core::bound_values v) -> async::promise<icm::vector<order_cache>> {
                // The values may arrive, and this run inline, while a cancel
                // of the run has not yet reached the promise this search
                // belongs to.
                if (run_was_cancelled(cancelled)) {
                    return cancelled_run_stage<icm::vector<order_cache>>();
                }
                return search_index_top_k(std::move(v), request, index, allowed_rows);
            },
            main_queue());
}

async::promise<icm::vector<query_result>> run_index_top_k(const query_core::statement& s, const parsing_context& ctx,
                                                          const table& t, const data_flow& flow)
{
    const auto request = make_index_top_k_request(s, ctx);
    // Each cache moves into its result: no work for a worker.
    return compute_index_top_k(ctx, t, request, nullptr, flow)
        .then([](icm::vector<order_cache> caches) { return order_results_to_query_results(std::move(caches)); },
              here());
}

} // namespace sqx::impl
