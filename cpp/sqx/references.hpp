#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "sqx/functions_registries.hpp"
#include "sqx/statement_references.hpp"

namespace sqx::impl {

// The call's name with a to z upper-cased (other bytes unchanged).
std::string canonical_function_name(const query_core::function_expr& call);

// The built-in function of exactly this (canonical) name, or null.
const global_function* find_global_function(std::string_view name);

// Nothing for the any-arity marker; otherwise query_core::expr_error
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

// Adds the columns (with kind `kind`, or shape/sample_info under SHAPE and
// SAMPLE_INFO), DATA samples and external functions `e` refers to.
void collect_references(const query_core::expr& e, reference_kind kind, statement_references& references);
// The references of one expression, asked with kind data.
statement_references collect_references(const query_core::expr& e);

} // namespace sqx::impl
