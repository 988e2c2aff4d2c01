#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"
#include "query_core/function_calls.hpp"
#include "query_core/functor.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/functions/functions_registries.hpp"

namespace sqx::impl {

// The built-in function of exactly this (canonical) name, or null.
const global_function* find_global_function(std::string_view name);

// Adds the columns (with kind `kind`, or shape/sample_info under SHAPE and
// SAMPLE_INFO), DATA samples and external functions `e` refers to.
void collect_references(const query_core::expr& e, reference_kind kind, statement_references& references);
// The references of one expression, asked with kind data.
statement_references collect_references(const query_core::expr& e);

} // namespace sqx::impl
