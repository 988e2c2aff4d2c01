#pragma once

#include <cstdint>

#include "nd/values/array.hpp"

namespace morvenic::impl {

// The pooled form of one row of token vectors [tokens, dim]: a row of fewer
// than 32 tokens, or of a dtype other than float32 and float16, unchanged;
// otherwise 32 vectors, vector g the mean of tokens g·n to g·n + n − 1 with
// n = tokens / 32 (the last tokens % 32 tokens count for nothing), as one
// dimension of 32 × dim values of the row's dtype. float16 sums are rounded
// to float16 after every addition. A row whose second extent is not `dim`
// throws std::invalid_argument; a row that is not two-dimensional throws
// nd::invalid_operation; an unknown dtype nd::unknown_dtype.
nd::array pool_token_vectors(const nd::array& row, std::uint64_t dim);
// The same with a pooled row as 32 token vectors [32, dim], as the index
// stores it (a datafile holds rows of one rank); the values and their order
// are those of pool_token_vectors.
nd::array pool_token_matrix(const nd::array& row, std::uint64_t dim);

// Tokens at which a row is pooled, and the number of pooled vectors.
inline constexpr std::uint64_t pooled_vectors = 32;

} // namespace morvenic::impl
