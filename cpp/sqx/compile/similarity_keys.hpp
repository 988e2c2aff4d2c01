#pragma once

// ORDER BY keys that score vectors against one constant vector:
// L2_NORM(column - ARRAY[...]) (or ARRAY[...] - column) and
// COSINE_SIMILARITY(column, ARRAY[...]) (either argument order). A batch
// whose column rows are float32 vectors of the constant's length is scored
// straight from its contiguous rows, with the arithmetic of the general
// functions (norms added term by term, the float32 dot product by the shared
// distance kernel), so the keys are the general key's to the bit; any other
// batch is given to the general key, errors included.

#include <optional>

#include "query_core/expr.hpp"
#include "query_core/order_functor.hpp"

namespace sqx::impl {

// The key of `order` scored from contiguous rows, or nothing when `order`
// is not one of the two forms or `general` (the key compiled the general
// way, whose expression, type and htype the result keeps) has no float keys.
std::optional<query_core::order_functor> similarity_order_key(const query_core::expr& order,
                                                              const query_core::order_functor& general);

} // namespace sqx::impl
