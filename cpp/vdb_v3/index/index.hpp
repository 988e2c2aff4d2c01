#pragma once

// The index a former-format tensor owns: an HNSW graph index or a segmented
// inverted text index. Searches are asynchronous and may run concurrently;
// `set_search_params`, `add_rows` and `remove_rows` are not run alongside
// searches or each other on one index.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/roaring.hpp"
#include "nd/values/array.hpp"
#include "query_core/query_result.hpp"
#include "query_core/search_requests.hpp"

namespace vdb_v3 {

class index {
public:
    virtual ~index() = default;
    // The stored bytes of the index.
    virtual std::string serialize() = 0;
    virtual std::int32_t dimensions() const = 0;
    virtual void set_search_params(const icm::const_json& params) = 0;
    // The k nearest rows to `query`, with their distances, largest first.
    // With a filter only its rows may appear.
    virtual async::promise<query_core::query_result> search_knn(const nd::array& query, std::int32_t k,
                                                                std::shared_ptr<const icm::roaring> filter) = 0;
    virtual async::promise<std::vector<icm::roaring>>
    search_inverted_index(std::vector<std::vector<std::string>> token_lists,
                          const query_core::text_search_info& request) = 0;
    virtual void add_rows(const std::vector<std::int64_t>& rows) = 0;
    virtual void remove_rows(const std::vector<std::int64_t>& rows) = 0;
};

} // namespace vdb_v3
