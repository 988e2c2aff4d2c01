#pragma once

// The constant query value of a two-argument order function (its search
// sample), as the index that serves the ORDER BY reads it.

#include <cstdint>
#include <functional>

#include "nd/values/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"

namespace sqx {

// The query value of a two-argument order function for a parameter set,
// given the DATA samples read for the statement. Owns its copies.
using search_sample_provider = std::function<nd::array(const query_core::data_map&, std::int64_t)>;

// The provider of a constant argument: float literals as float32 scalars,
// integers as int32 scalars, booleans as bool scalars, strings as a string
// array, array constructors and array values as (copies of) their arrays,
// DATA(column, row) as its sample, a parameter as its value in the set
// (query_core::exception "Parameter index out of bounds." without
// parameters or outside them). Anything else is refused at once with
// query_core::exception "Expression is not const.".
search_sample_provider get_top_k_binary_function_search_sample(const query_core::expr& constant,
                                                               const nd::array& parameters);

} // namespace sqx
