#pragma once

#include <cstdint>

#include "async/promise.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/order_value.hpp"

namespace sqx::impl {

// SAMPLE BY over the positions that output construction kept: a weighted
// draw (the weight of position k is the weight of the record it names) of
// the statement's count (or percentage of the positions), with or without
// replacement, seeded by the loader's random source when it holds a seed.
// When the positions name every row of the reference column (the column of
// the first source view with the largest maximum shape) in row order and
// that column is chunked, whole chunks are drawn first. The promise holds
// the drawn positions in draw order.
//
// Throws sqx::exception "Can't sample empty column." for no positions,
// "Sample count can't be negative." for a negative count or percentage, and
// "Can't sample a chunked column that reports no chunks." when the chunked
// reference column has no chunk boundaries.
async::promise<icm::vector<std::int64_t>> sample_positions(const query_core::statement& statement,
                                                           icm::vector<std::int64_t> positions,
                                                           const icm::vector<all_t<long>>& records,
                                                           const table& source);

} // namespace sqx::impl
