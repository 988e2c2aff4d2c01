#pragma once

// The factories of the built-in functions that are written for their name
// alone, and the element functions the transform builders lift. The table
// that binds them to names is make_builtin_functions().

#include <cstdint>
#include <optional>

#include "nd/values/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl::functions_parser {

using array_functor = query_core::generic_functor<nd::array>;

// CONTAINS(x, v): the JSON form, the class-label wildcard form, or the
// element-wise form over the evaluated arguments.
array_functor contains_(const query_core::function_expr& call, parsing_context& ctx);
// KEYS(x): the keys of each row's JSON object; x must be of dtype object.
array_functor keys_(const query_core::function_expr& call, parsing_context& ctx);
// ROW_NUMBER(): each row's position in the read.
array_functor row_number_(const query_core::function_expr& call, parsing_context& ctx);
// NONZERO(x): the flat positions of each row's non-zero elements, as int64.
array_functor nonzero_(const query_core::function_expr& call, parsing_context& ctx);
// RANDOM(): one int32 in [0, 2^31 - 1] per row, the same for a row on every
// read of one batch.
array_functor random_(const query_core::function_expr& call, parsing_context& ctx);

enum class reduce_type : std::uint8_t { maximum = 1, sum = 2 };

// SUM_WEIGHT(condition: weight, ...) and MAX_WEIGHT(...): one float32 per
// row from the weights of the conditions that hold on it.
array_functor sum_weight_(const query_core::function_expr& call, parsing_context& ctx);
array_functor max_weight_(const query_core::function_expr& call, parsing_context& ctx);

// Element functions.
bool all_strict(const nd::array& row);
nd::array all_of(const nd::array& row, std::optional<std::int32_t> axis);
nd::array any_of(const nd::array& row, std::optional<std::int32_t> axis);

// The integer a constant argument folds to: a float literal truncated toward
// zero, an integer literal's low 32 bits, negations applied. The errors are
// query_core::constant_number's.
std::int32_t fold_to_int32(const query_core::expr& e);
// The float32 a constant argument folds to.
float fold_to_float(const query_core::expr& e);

} // namespace sqx::impl::functions_parser
