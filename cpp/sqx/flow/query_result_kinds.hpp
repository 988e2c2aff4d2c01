/*
 * Gives names to the variant indexes 0 to 5, which must change together with the order of the
 * variant's alternatives.
 */
#pragma once

#include <cstddef>

namespace sqx::query_result_kind {

// The alternative indexes of sqx::query_result.
inline constexpr std::size_t ordered = 0;
inline constexpr std::size_t computed = 1;
inline constexpr std::size_t row_selection = 2;
inline constexpr std::size_t bit_vector = 3;
inline constexpr std::size_t roaring = 4;
inline constexpr std::size_t all_rows = 5;

} // namespace sqx::query_result_kind
