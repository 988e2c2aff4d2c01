/*
 * Answers planning questions from an index's traits and block statistics alone, without searching
 * postings or reading column values. The order check tries a plain column order first, weighing
 * how many rows the blocks cover, and otherwise parses the request as a similarity order. The two
 * search checks split by target: numeric holders answer value lookups, text holders whole-value
 * ones. Block sizing looks at the first block only. The functions share no state and can be called
 * in any order.
 */
#include "morvenic/index/inverted/inverted_index_answers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "morvlog/operations/index_block_operations.hpp"
#include "query_core/expr.hpp"
#include "query_core/order_similarity.hpp"

namespace morvenic::impl {

namespace {

using morvenic_core::morvenic_index_type;

constexpr std::uint64_t default_rows_per_block = 200000;
constexpr double tokens_per_block = 2000000.0;
// Unindexed rows a scalar top-k still reads from the column itself.
constexpr std::uint64_t unindexed_rows_accepted = 50000;

bool serves_scalar_order(const inverted_index_traits& index) noexcept
{
    if (!index.one_element_rows) {
        return false;
    }
    return index.numeric ? index.kind == morvenic_index_type::inverted_index
                         : index.kind == morvenic_index_type::exact_text;
}

} // namespace

bool holds_one_element_per_row(const icm::shape& shape) noexcept
{
    if (shape.is_dynamic()) {
        return false;
    }
    // A scalar shape has no extents, and all_of over nothing is true, so it passes; (1, 1) passes
    // too, while (0, 5) fails although it holds no elements.
    return std::all_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent == 0 || extent == 1; });
}

bool inverted_can_order_by(const inverted_index_traits& index, const query_core::top_k_request& request,
                           std::uint64_t rows, std::uint64_t indexed_rows)
{
    if (request.limit > 0 && request.order.tag() == query_core::expr_tag::column && serves_scalar_order(index)) {
        if (rows == 0) {
            return false;
        }
        if (indexed_rows >= rows) {
            return true;
        }
        // Cannot wrap, since indexed_rows < rows here. With 120,000 rows, 60,000 indexed passes on
        // the half rule; 59,999 leaves 60,001 unindexed and fails both tests.
        const std::uint64_t unindexed = rows - indexed_rows;
        return unindexed <= unindexed_rows_accepted || indexed_rows >= unindexed;
    }
    const auto order = sqx::parse_order_similarity(request);
    return !order.column_name.empty() && order.function_name == "BM25_SIMILARITY" && order.descending == 1;
}

bool inverted_supports_text_search(const inverted_index_traits& index, const query_core::text_search_info& info)
{
    if (info.mode != query_core::text_search_info::whole_value_mode) {
        // An exact-text index holds whole texts only: it cannot tell which
        // rows hold a word, so CONTAINS is left to the scan.
        return index.numeric || index.kind != morvenic_index_type::exact_text;
    }
    if (index.numeric) {
        throw std::bad_variant_access();
    }
    return index.kind == morvenic_index_type::exact_text;
}

bool inverted_supports_inverted_search(const inverted_index_traits& index)
{
    if (!index.numeric) {
        throw std::bad_variant_access();
    }
    return index.kind == morvenic_index_type::inverted_index && index.one_element_rows;
}

std::uint64_t inverted_rows_per_block(const std::vector<indexed_block>& blocks)
{
    if (blocks.empty()) {
        return default_rows_per_block;
    }
    const auto* first = blocks.front().payload<inverted_hmaps_t>();
    const double average = first == nullptr ? 0.0 : first->avgDocLength;
    // A block of rows without tokens (or a damaged average) would divide by
    // nothing.
    if (!(average > 0.0) || !std::isfinite(average)) {
        return default_rows_per_block;
    }
    const double rows = tokens_per_block / average;
    // Converting a double beyond the integer's range is undefined, so a tiny average saturates
    // here before the cast below.
    if (rows >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // An average of 300 gives 6,666 rows; one of 4,000,000 gives 0.5, which truncates to 0 and is
    // raised to 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rows));
}

} // namespace morvenic::impl
