#pragma once

// The compilation of query expressions into functors over the rows of a
// batch. `generate_functor` is the one recursive entry; the other entries
// compile one kind of node and call back into it for their operands.
//
// Compilation runs on one thread per statement: it reads the parsing context
// and changes only its `current_column`. The functors it returns own all
// they hold and may be evaluated from several threads at once.

#include <cstdint>
#include <string>

#include "heimdall/column_view.hpp"
#include "icm/shape.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "query_core/json_rows.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/predicates.hpp"

namespace hsql {
struct OrderItem;
} // namespace hsql

namespace sqx::impl::parsing_helpers {

using array_functor = query_core::generic_functor<nd::array>;
using row_functor = array_functor::row_functor;
using range_functor = array_functor::range_functor;

// The functor of one expression; the expression is only read.
array_functor generate_functor(const query_core::expr& e, parsing_context& ctx);

// Binary operators: arithmetic, comparisons (JSON ones included), AND, OR,
// IN and the LIKE family.
array_functor generate_binary_operator(const query_core::expr& e, parsing_context& ctx);
// IN over the column the left operand names.
array_functor generate_in_operator(const query_core::expr& e, parsing_context& ctx);
// BETWEEN over the column the value names.
array_functor generate_between(const query_core::expr& e, parsing_context& ctx);
// A function call: built-in, DATA, user-registered or offered by a source.
array_functor generate_function_call(const query_core::expr& e, parsing_context& ctx);
// Index and key subscripts, and dynamic subscripts x[y].
array_functor generate_array_index_static(const query_core::expr& e, parsing_context& ctx);
array_functor generate_array_index_dynamic(const query_core::expr& e, parsing_context& ctx);

// The subscripts written on an expression, outermost first: integer indices
// and slices. A key subscript throws "String subscript can be applied to Json
// data only.", a dynamic one "Dynamic indexing is not supported.".
subscript_list subscript_indices(const query_core::expr& e);

// The JSON path of the key and integer subscripts written on an expression,
// from the column outwards. A subscript of several indices, or a slice,
// throws "Slicing can't be applied to Json data.", a dynamic one "Dynamic
// indexing is not supported.".
json_steps json_path(const query_core::expr& e);

// Whether the column, subscripted `subscripts.size()` times, can be compared
// with a value of `value_shape` (empty for a scalar): sqx::shape_mismatch
// otherwise.
void check_scalar_comparison(const heimdall::column_view& column, const subscript_list& subscripts,
                             const icm::shape& value_shape);

// The element dtype of a column's values: object for composite types.
nd::dtype column_dtype(const heimdall::column_view& column);
// The type of one row of a column.
nd::type column_type(const heimdall::column_view& column);

} // namespace sqx::impl::parsing_helpers
