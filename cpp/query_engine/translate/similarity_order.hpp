#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query_engine/translate/scan_helpers.hpp"

// The second and third phases of the similarity rewrite: the names given to
// similarity calls and hybrid scores, and the ORDER BY items made descending.
namespace query_engine {

inline constexpr std::string_view cosine_prefix = "cosine_similarity(";
inline constexpr std::string_view bm25_prefix = "bm25_similarity(";
inline constexpr std::string_view hybrid_mark = "/*MQH*/";

// Appends the alias given with AS at `at` (after optional whitespace), if any:
// a double-quoted name without its quotes, or a run of letters, digits and `_`.
void collect_similarity_alias(const std::string& text, std::size_t at, std::vector<std::string>& aliases);

// The aliases of the similarity calls and marked hybrid expressions of
// `text`, in the order found. A call that is only part of a larger expression
// (1 - cosine_similarity(...) AS d) names a distance, not a similarity, and
// is not collected.
std::vector<std::string> collect_similarity_aliases(const std::string& text, const quote_parity& parity,
                                                    const bracket_index& parens);

// `text` with each ORDER BY item that orders by a similarity (a whole
// similarity call, a hybrid score or an alias of either) and has no explicit
// direction or NULLS placement made descending.
std::string direct_order_by(const std::string& text, const quote_parity& parity, const bracket_index& parens,
                            const std::vector<std::string>& aliases);

} // namespace query_engine
