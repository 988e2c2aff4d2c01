/*
 * Answers the query engine's ordering and text-search requests by choosing one of the tensor's
 * indexes, loading it and running the search on it. A nearest-rows request is parsed, matched to
 * an index id, and carried through continuations: load, one search per query value, then a re-sort
 * and rescoring of each answer. Text search follows the same path without the rescoring. The
 * choice reads only the descriptors, so asking whether an index can serve a request loads nothing.
 * No state is kept between calls.
 */
#include "vdb_v3/holder/index_holder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "query_core/order_similarity.hpp"
#include "vdb_v3/index/index_choice.hpp"

namespace vdb_v3 {

namespace {

// The graphs do not agree on the order of their answers (a graph read from
// stored bytes gives its nearest row last); the query wants the best row
// first, scored by the ORDER BY function rather than the graph's distance
// (1 - cosine for a cosine index, the squared distance for an l2 one).
query_core::query_result best_first(const query_core::query_result& found, std::int32_t distance)
{
    constexpr std::int32_t cosine_similarity = 3;
    const std::size_t n = found.rows.size();
    std::vector<std::pair<float, long>> ranked;
    ranked.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ranked.emplace_back(found.scores.value<float>(i), found.rows[i]);
    }
    // Smaller graph distance is better for both metrics, so ascending order puts the best row
    // first. The sort is stable: rows at equal distance keep the order in which the search gave
    // them.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    icm::vector<long> rows;
    icm::vector<float> scores;
    rows.reserve(n);
    scores.reserve(n);
    for (const auto& [d, row] : ranked) {
        rows.push_back(row);
        // A cosine distance of 0.25 becomes the similarity 0.75, and a squared l2 distance of 9
        // becomes the norm 3. Rounding can leave a squared distance slightly below 0, whose root
        // would be NaN, so it is raised to 0 first.
        scores.push_back(distance == cosine_similarity ? 1.0f - d : std::sqrt(std::max(d, 0.0f)));
    }
    return {nd::impl::make_vector_array(std::move(scores)), icm::index_mapping_t<long>::list(std::move(rows))};
}

} // namespace

std::string index_holder::order_index_id(const query_core::top_k_request& request) const
{
    const auto order = sqx::parse_order_similarity(request);
    // An empty column name means that the request has no similarity ordering an index could serve;
    // the empty id carries that answer to can_order_by.
    if (order.column_name.empty()) {
        return {};
    }
    return find_order_index(vdb_indexes(), order.function_name, order.descending != 0);
}

std::string index_holder::text_index_id() const
{
    return find_text_index(vdb_indexes());
}

bool index_holder::can_order_by(const query_core::top_k_request& request) const
{
    return !order_index_id(request).empty();
}

bool index_holder::supports_text_search(const query_core::text_search_info&) const
{
    return !text_index_id().empty();
}

// Runs in three stages: the request is read here, the searches start when the index is loaded, and
// the answers are converted when the last search has ended. The index is chosen by the same steps
// as in order_index_id, written out because the parsed order is needed again for the query values
// and the limit.
async::promise<icm::vector<query_core::query_result>>
index_holder::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                    std::shared_ptr<const icm::roaring> allowed_rows)
{
    const auto order = sqx::parse_order_similarity(request);
    const std::string id = order.column_name.empty()
                               ? std::string()
                               : find_order_index(vdb_indexes(), order.function_name, order.descending != 0);
    // Without a parameter array there is one query; otherwise its first dimension counts them, so
    // a batch of 5 vectors starts 5 searches.
    const std::uint64_t queries = request.parameters.is_null() ? 1 : request.parameters.size();
    std::int32_t distance = 0;
    // The metric is fetched now because best_first needs it to turn distances into scores, and the
    // loaded index is not asked for it.
    for (const auto& d : vdb_indexes()) {
        if (d.name == id) {
            distance = d.metric;
            break;
        }
    }
    // The continuation owns copies of all it reads.
    return request_index(id).then(
        [order, values, allowed_rows, queries, distance](std::shared_ptr<index> loaded) {
            std::vector<async::promise<query_core::query_result>> searches;
            searches.reserve(queries);
            for (std::uint64_t j = 0; j < queries; ++j) {
                auto query = order.query_value(values, static_cast<std::int64_t>(j));
                // Literal vectors arrive as the literals' type; graphs compare
                // float32 rows.
                if (!query.is_null() && query.dtype() != nd::dtype::float32) {
                    query = nd::eval(nd::cast(std::move(query), nd::dtype::float32));
                } else if (!query.is_null() && !query.is_contiguous()) {
                    // The search reads the query as a flat run of floats, so a strided view must
                    // be laid out contiguously first.
                    query = nd::eval(std::move(query));
                }
                // A null allowed_rows leaves the search unrestricted, whereas an empty set gives
                // an empty answer. The same set is shared by all searches of the batch.
                searches.push_back(loaded->search_knn(query, order.limit, allowed_rows));
            }
            return async::when_all(std::move(searches))
                .then(
                    [distance](std::vector<query_core::query_result> results) {
                        icm::vector<query_core::query_result> out;
                        out.reserve(results.size());
                        for (const auto& r : results) {
                            out.push_back(best_first(r, distance));
                        }
                        return out;
                    },
                    async::continuation_target::any_thread());
        },
        async::continuation_target::any_thread());
}

// Loads the first inverted index and hands it the query's token lists. `info` is captured by value
// because the continuation may run after the caller's object is gone.
async::promise<icm::vector<icm::roaring>> index_holder::run_query(const query_core::text_search_info& info)
{
    return request_index(text_index_id())
        .then(
            [info](std::shared_ptr<index> loaded) {
                // Copied into standard vectors, the form search_inverted_index takes; the answers
                // are moved back into the engine's vector type below.
                std::vector<std::vector<std::string>> token_lists(info.query_texts.begin(), info.query_texts.end());
                return loaded->search_inverted_index(std::move(token_lists), info)
                    .then(
                        [](std::vector<icm::roaring> sets) {
                            icm::vector<icm::roaring> out;
                            out.reserve(sets.size());
                            for (auto& s : sets) {
                                out.push_back(std::move(s));
                            }
                            return out;
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

async::promise<icm::vector<icm::roaring>> index_holder::run_query(const query_core::inverted_index_search_info&)
{
    // The promise is already fulfilled with an empty list, so the caller gets its answer without
    // an index being loaded.
    return async::make_fulfilled_promise(icm::vector<icm::roaring>());
}

} // namespace vdb_v3
