#pragma once

// Scores of binary-quantised codes against a float query, for the clustered
// vector index. A pure function over caller-owned memory; any thread.

#include <cstddef>
#include <cstdint>

#include "icm/vector.hpp"

namespace morvenic::impl {

// One score per code of dim / 8 bytes in `codes` (bit 7 of byte j stands for
// dimension 8j, bit 0 for 8j + 7; a set bit reads +1, a clear one -1): minus
// the inner product of the query with the code's ±1 values, divided by the
// query's squared norm. Smaller is closer. Bytes that fill no code are
// ignored; empty when `byte_count` holds no whole code or dim is below 8.
icm::vector<float> binary_code_scores(const float* query, std::int32_t dim, const std::uint8_t* codes,
                                      std::size_t byte_count);

} // namespace morvenic::impl
