#pragma once

// Reading the function calls of an expression tree: the canonical name, the
// argument count, DATA(column, row) calls and parameters where a constant is
// needed. Shared by the compiler and by the indexes that read an ORDER BY.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "nd/values/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"

namespace sqx::impl {

// The arity of a function that takes any number of plain arguments.
inline constexpr std::int32_t any_arity = std::numeric_limits<std::int32_t>::max();

// The call's name with a to z upper-cased (other bytes unchanged).
std::string canonical_function_name(const query_core::function_expr& call);

// Nothing for `any_arity`; otherwise query_core::expr_error
// "Function '{}' requires {} arguments, but {} is provided." when the call's
// plain argument count differs (a pair call fails as function_arguments
// does).
void check_argument_count(std::string_view name, const query_core::function_expr& call, std::int32_t expected);

// DATA(column, integer literal): the one form that names a single sample.
bool is_data_call(const query_core::expr& e);
// (table alias or empty, column name, row) of a recognised DATA call.
query_core::data_reference data_call_key(const query_core::function_expr& call);
// The compiled form of a DATA call: the array the data map holds for its key.
std::function<nd::array(const query_core::data_map&)> data_lookup(query_core::data_reference key);

// A parameter where a constant is needed: a function of the parameter-set
// index returning that set's value at the parameter's position. Throws
// query_core::exception "Parameter index out of bounds." without parameter
// values or for an index outside them.
std::function<nd::array(std::int64_t)> parameter_value_function(const nd::array& parameters,
                                                                const query_core::parameter_expr& parameter);

} // namespace sqx::impl
