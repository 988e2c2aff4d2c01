#pragma once

#include <cstdint>
#include <vector>

#include "icm/shape.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvenic_core/index_type.hpp"
#include "query_core/search_requests.hpp"

// The cheap questions the query planner asks an inverted index before it
// uses it, answered from the index's target (text or numeric), its kind and
// how much of the column its blocks cover.
namespace morvenic::impl {

// What the answers read of an inverted holder. `one_element_rows`: every
// row of the column holds at most one element. The blocks key a row under
// each of its elements, while a comparison in WHERE tests a row's first
// element, IN wants exactly one element and ORDER BY refuses a row of
// several: over other columns the blocks cannot give the rows the scan
// gives, so lookups and orders are left to the scan.
struct inverted_index_traits {
    bool numeric = false;
    morvenic_core::morvenic_index_type::type kind = morvenic_core::morvenic_index_type::inverted_index;
    bool one_element_rows = true;
};

// Whether rows of a column whose element has `shape` hold at most one
// element: the scalar shape, or fixed extents of 0 or 1 only.
[[nodiscard]] bool holds_one_element_per_row(const icm::shape& shape) noexcept;

// Whether the request's ORDER BY is one the holder serves. A scalar order
// (limit above 0, a plain column, a numeric inverted_index or a text
// exact_text holder) is served in both directions when the column has rows
// and at most 50,000 of its `rows` are not among the `indexed_rows`, or at
// least half are indexed, over one-element rows only. Any other order is served when it is
// BM25_SIMILARITY(<column>, <value>) DESC, whatever the kind; its reading
// errors propagate.
[[nodiscard]] bool inverted_can_order_by(const inverted_index_traits& index, const query_core::top_k_request& request,
                                         std::uint64_t rows, std::uint64_t indexed_rows);

// Token lookups on every holder but an exact_text one (whose keys are whole
// texts, so it cannot answer which rows hold a word); whole-value lookups
// (mode 1) on an exact_text text holder only. Mode 1 asked of a numeric holder throws
// std::bad_variant_access: the planner asks only text holders.
[[nodiscard]] bool inverted_supports_text_search(const inverted_index_traits& index,
                                                 const query_core::text_search_info& info);

// Value lookups on a numeric inverted_index holder over one-element rows.
// A text holder throws
// std::bad_variant_access: the planner asks only numeric holders.
[[nodiscard]] bool inverted_supports_inverted_search(const inverted_index_traits& index);

// 200,000 without blocks; else about two million tokens per block: 2e6 over
// the first block's average document length, truncated. An average that is
// not a positive number gives 200,000 too, and the result is at least 1.
[[nodiscard]] std::uint64_t inverted_rows_per_block(const std::vector<indexed_block>& blocks);

} // namespace morvenic::impl
