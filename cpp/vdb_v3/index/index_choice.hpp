#pragma once

// Which of a former-format tensor's indexes answers an ORDER BY … LIMIT or a
// text search, from the index descriptions in the tensor's metadata.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdb_v3 {

struct vdb_index_info {
    std::string name;
    // 0 "hnsw", 1 "inverted_index"; 2 also orders by BM25.
    std::int32_t kind = 0;
    // 1 l2_norm, 2 inner_product, 3 cosine_similarity.
    std::int32_t metric = 0;
};

// The first index that orders by `function` (upper case) in the direction
// asked: BM25_SIMILARITY DESC (kind 2), COSINE_SIMILARITY DESC (metric 3),
// L2_NORM ascending (metric 1); empty when none does. An inner-product index
// never orders.
std::string find_order_index(const std::vector<vdb_index_info>& indexes, std::string_view function, bool descending);

// The first inverted index; empty when there is none.
std::string find_text_index(const std::vector<vdb_index_info>& indexes);

} // namespace vdb_v3
