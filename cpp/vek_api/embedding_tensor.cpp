#include <algorithm>
#include <cmath>
#include <utility>

#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "nd/stack.hpp"
#include "nd/vector_array.hpp"
#include "sqx/order_similarity.hpp"
#include "vek/errors.hpp"
#include "vek_api/embedding_index_state.hpp"
#include "vek_api/tensor.hpp"

namespace vek_api {

namespace {

constexpr std::int32_t hnsw_type = 0;
constexpr std::int32_t inverted_type = 1;
constexpr std::int32_t l2_norm = 1;
constexpr std::int32_t cosine_similarity = 3;

// The first HNSW descriptor that serves the ORDER BY: COSINE_SIMILARITY
// descending over a cosine index, L2_NORM ascending over an l2 one. Inner
// product indexes serve neither.
const vek::vdb_index_meta* serving_descriptor(const std::vector<vek::vdb_index_meta>& indexes,
                                              const sqx::order_similarity& order)
{
    if (order.column_name.empty()) {
        return nullptr;
    }
    for (const auto& d : indexes) {
        if (d.type != hnsw_type) {
            continue;
        }
        if (order.function_name == "COSINE_SIMILARITY" && order.descending == 1 && d.distance == cosine_similarity) {
            return &d;
        }
        if (order.function_name == "L2_NORM" && order.descending == 0 && d.distance == l2_norm) {
            return &d;
        }
    }
    return nullptr;
}

// The graph answers nearest last, with its own distances (1 - cosine for a
// cosine index, the squared distance for an l2 one); the query wants the best
// row first and the values of the ORDER BY function.
query_core::query_result best_first(const query_core::query_result& found, std::int32_t distance)
{
    const std::size_t n = found.rows.size();
    icm::vector<long> rows;
    icm::vector<float> scores;
    rows.reserve(n);
    scores.reserve(n);
    for (std::size_t i = n; i-- > 0;) {
        rows.push_back(found.rows[i]);
        const float d = found.scores.value<float>(i);
        scores.push_back(distance == cosine_similarity ? 1.0f - d : std::sqrt(std::max(d, 0.0f)));
    }
    return {nd::impl::make_vector_array(std::move(scores)), icm::index_mapping_t<long>::list(std::move(rows))};
}

} // namespace

std::shared_ptr<query_core::index_holder> embedding_tensor::index_holder()
{
    return std::shared_ptr<query_core::index_holder>(shared_from_this(), static_cast<query_core::index_holder*>(this));
}

std::shared_ptr<impl::embedding_index_state> embedding_tensor::index_state()
{
    std::call_once(state_once_, [this] {
        impl::embedding_column c;
        c.storage = checkpoint()->owner->reader();
        c.storage_url = c.storage->url();
        c.tensor_prefix = storage_prefix();
        c.tensor_key = key();
        c.commit_id = commit_id();
        c.vdb_indexes = meta().vdb_indexes;
        c.dtype = static_cast<nd::dtype>(meta().dtype);
        c.min_shape = meta().min_shape;
        c.max_shape = meta().max_shape;
        const auto length = meta().length;
        c.length = [length] { return length; };
        // The state belongs to this column: its reads hold the column weakly.
        std::weak_ptr<heimdall::column_view> weak = weak_from_this();
        c.read_range = [weak](std::int64_t first, std::int64_t end) {
            const auto column = weak.lock();
            if (!column) {
                throw vek::invalid_operation("The dataset of this tensor has been released.");
            }
            return column->request_range(first, end, {}, nullptr);
        };
        c.read_rows = [weak](std::vector<std::int64_t> rows) {
            const auto column = weak.lock();
            if (!column) {
                throw vek::invalid_operation("The dataset of this tensor has been released.");
            }
            std::vector<async::promise<nd::array>> reads;
            reads.reserve(rows.size());
            for (const auto row : rows) {
                reads.push_back(column->request_range(row, row + 1, {}, nullptr));
            }
            return async::when_all(std::move(reads))
                .then(
                    [](std::vector<nd::array> pieces) {
                        icm::vector<nd::array> list;
                        list.reserve(pieces.size());
                        for (auto& p : pieces) {
                            list.push_back(std::move(p));
                        }
                        return nd::stack(std::move(list));
                    },
                    async::continuation_target::any_thread());
        };
        state_ = impl::embedding_index_state::make(std::move(c));
    });
    return state_;
}

bool embedding_tensor::can_order_by(const query_core::top_k_request& request) const
{
    return serving_descriptor(meta().vdb_indexes, sqx::parse_order_similarity(request)) != nullptr;
}

bool embedding_tensor::supports_text_search(const query_core::text_search_info&) const
{
    for (const auto& d : meta().vdb_indexes) {
        if (d.type == inverted_type) {
            return true;
        }
    }
    return false;
}

async::promise<icm::vector<query_core::query_result>> embedding_tensor::top_k(
    const query_core::top_k_request& request, const query_core::bound_values& values,
    std::shared_ptr<const icm::roaring> allowed_rows)
{
    const auto order = sqx::parse_order_similarity(request);
    const auto* descriptor = serving_descriptor(meta().vdb_indexes, order);
    if (descriptor == nullptr) {
        throw vek::invalid_operation("No stored vector index serves this ordering.");
    }
    // The query values are read now: `values` belongs to the caller.
    const std::int64_t queries = request.parameters.is_null() ? 1 : static_cast<std::int64_t>(request.parameters.size());
    std::vector<nd::array> query_vectors;
    query_vectors.reserve(static_cast<std::size_t>(queries));
    for (std::int64_t j = 0; j < queries; ++j) {
        query_vectors.push_back(order.query_value(values, j));
    }
    const auto limit = order.limit;
    const auto distance = descriptor->distance;
    return index_state()
        ->request_index(descriptor->id)
        .then(
            [query_vectors = std::move(query_vectors), limit, distance, allowed_rows](impl::index_pointer index) {
                std::vector<async::promise<query_core::query_result>> searches;
                searches.reserve(query_vectors.size());
                for (const auto& q : query_vectors) {
                    searches.push_back(index->search_knn(q, limit, allowed_rows));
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

async::promise<icm::vector<icm::roaring>> embedding_tensor::run_query(const query_core::text_search_info&)
{
    return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
}

async::promise<icm::vector<icm::roaring>> embedding_tensor::run_query(const query_core::inverted_index_search_info&)
{
    return async::make_fulfilled_promise(icm::vector<icm::roaring>{});
}

} // namespace vek_api
