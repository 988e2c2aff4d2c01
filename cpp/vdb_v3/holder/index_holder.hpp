#pragma once

// The index side of a former-format tensor as the query engine asks it. The
// tensor supplies its stored index descriptors and loads an index by id;
// this class chooses the index that serves an ORDER BY … LIMIT or a text
// search and runs the search on the loaded index. Nothing is cached here:
// keeping loaded indexes is the tensor's business.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "async/promise.hpp"
#include "icm/roaring.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/index_holder.hpp"
#include "vdb_v3/index/index.hpp"
#include "vdb_v3/index/index_choice.hpp"

namespace vdb_v3 {

// One entry per index of the tensor, in descriptor order: its id and the
// promise of the changed index.
using index_updates =
    std::shared_ptr<boost::container::small_vector<std::pair<std::string, async::promise<std::shared_ptr<index>>>, 4>>;

class index_holder : public query_core::index_holder {
public:
    // The tensor's stored indexes, in stored order: each one's id, kind and
    // metric.
    virtual std::vector<vdb_index_info> vdb_indexes() const = 0;
    // The loaded index of that id; fails for an id no descriptor has.
    virtual async::promise<std::shared_ptr<index>> request_index(const std::string& id) = 0;
    virtual async::promise<std::shared_ptr<index>>
    request_inverted_index(const std::string& id, const query_core::text_search_info& query) = 0;
    // All rows of the column, first dimension the row.
    virtual async::promise<nd::array> request_tensor_data() = 0;
    virtual async::promise<index_updates> add_vectors(const std::vector<std::int64_t>& rows) = 0;
    virtual async::promise<index_updates> remove_vectors(const std::vector<std::int64_t>& rows) = 0;
    virtual async::promise<index_updates> update_vectors(const std::vector<std::int64_t>& rows) = 0;
    virtual void unload_caches() = 0;

    // Shared answers of every former-format tensor.
    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return {}; }
    // COSINE_SIMILARITY … DESC by a cosine index, L2_NORM ascending by an l2
    // index (BM25_SIMILARITY DESC by a BM25 text index); the first match in
    // descriptor order answers. An inner-product index never orders.
    bool can_order_by(const query_core::top_k_request& request) const override;
    // True when one of the descriptors is an inverted index.
    bool supports_text_search(const query_core::text_search_info& info) const override;
    bool supports_inverted_search() const override { return false; }
    // One nearest-rows search per query value (one without a parameter
    // batch) on the index can_order_by chose, limited to `allowed_rows`; a
    // failed load or search fails the result.
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;
    // The text search of the first inverted index.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    // Value lookups are not served: an empty result.
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;

    // The id of the index that serves the request's ORDER BY; empty when none.
    std::string order_index_id(const query_core::top_k_request& request) const;
    // The id of the first inverted index; empty when none.
    std::string text_index_id() const;
};

} // namespace vdb_v3
