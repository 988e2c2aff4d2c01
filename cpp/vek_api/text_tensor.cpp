/*
 * Passes a text column's index, cache and maintenance calls to one shared index state. That state
 * is built on first use from the column's own description, and later calls reuse it. Query results
 * come back through the same state and are padded here to the number of query values.
 */
#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/string_array.hpp"
#include "vek/errors.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/text_index_state.hpp"

namespace vek_api {

std::shared_ptr<query_core::index_holder> text_tensor::index_holder()
{
    // This aliasing pointer points at the index_holder base but shares ownership with the whole
    // tensor, so holding it keeps the tensor alive.
    return std::shared_ptr<query_core::index_holder>(shared_from_this(), static_cast<query_core::index_holder*>(this));
}

std::shared_ptr<impl::text_index_state> text_tensor::index_state()
{
    // Concurrent first callers wait here until one of them has built the state. If describing the
    // column throws, the flag stays unset and the next call tries again.
    std::call_once(state_once_, [this] {
        impl::text_column c;
        describe_for_index(c);
        state_ = impl::text_index_state::make(std::move(c));
    });
    return state_;
}

async::promise<std::shared_ptr<vdb_v3::index>> text_tensor::request_index(const std::string& id)
{
    return index_state()->request_index(id);
}

async::promise<std::shared_ptr<vdb_v3::index>>
text_tensor::request_inverted_index(const std::string& id, const query_core::text_search_info& query)
{
    // One string array of tokens per query value.
    icm::vector<nd::array> terms;
    terms.reserve(query.query_texts.size());
    for (const auto& tokens : query.query_texts) {
        nd::string_list list(tokens.begin(), tokens.end());
        terms.push_back(nd::make_string_vector_array(std::move(list)));
    }
    return index_state()->request_inverted_index(id, std::move(terms));
}

async::promise<nd::array> text_tensor::request_tensor_data()
{
    return index_state()->request_tensor_data();
}

async::promise<vdb_v3::index_updates> text_tensor::add_vectors(const std::vector<std::int64_t>& rows)
{
    return index_state()->add_vectors(rows);
}

async::promise<vdb_v3::index_updates> text_tensor::remove_vectors(const std::vector<std::int64_t>& rows)
{
    return index_state()->remove_vectors(rows);
}

async::promise<vdb_v3::index_updates> text_tensor::update_vectors(const std::vector<std::int64_t>& rows)
{
    return index_state()->update_vectors(rows);
}

void text_tensor::unload_caches()
{
    index_state()->unload_caches();
}

async::promise<icm::vector<icm::roaring>> text_tensor::run_query(const query_core::text_search_info& info)
{
    // An index with no segment that may hold the terms answers with no sets
    // at all; the query expects one set per query value, empty here.
    const auto wanted = info.query_texts.size();
    // The count is copied into the continuation because info is a reference that may be gone when
    // the sets arrive. With three query values and no sets, three empty bitmaps come back.
    return index_state()->run_query(info).then(
        [wanted](icm::vector<icm::roaring> sets) {
            while (sets.size() < wanted) {
                sets.emplace_back();
            }
            return sets;
        },
        async::continuation_target::any_thread());
}

} // namespace vek_api
