#pragma once

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The context a statement is compiled against. The external functions the
// statement calls are first looked up among the source columns (tables by
// alias, columns by index; the first column that offers a name is asked),
// synchronously: a name no column offers throws
// sqx::external_function_not_found at once. When the functions are resolved,
// a continuation that owns copies of its inputs resolves the column
// references into `columns` (the column, its SHAPE column, its SAMPLE_INFO
// column, by kind), reads the class names of class-label columns and fills
// the rest. Later failures arrive in the returned promise.
async::promise<parsing_context> create_parsing_context(const table& sources, const statement_references& references,
                                                       const nd::array& parameters, const sqx::options& options);

} // namespace sqx::impl
