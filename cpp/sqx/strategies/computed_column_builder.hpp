#pragma once

// The column of a computed SELECT item: the virtual column that runs the
// item's compiled functor over the columns it reads whenever a reader asks
// for rows. Which class the column is depends on how many sources the item
// reads: none (RANDOM(), a constant), one (`a * 2`) or several (`a + b`,
// `a + SHAPE(a)[0]`).

#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "query_core/functor.hpp"
#include "query_core/index_holder.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The sources of the item: for each reference in order, and for each way the
// item uses that column in ascending order, the column itself, a SHAPE
// column over it or a SAMPLE_INFO column over it. Unknown columns are
// refused as the table's name resolution refuses them.
std::vector<std::shared_ptr<heimdall::column_view>> computed_sources(const std::vector<column_reference>& references,
                                                                     const table& t);

// The item's column over `inputs` (the DATA samples it reads), named by
// `alias`, or after its one source when the alias is empty. Several sources
// without an alias fail with sqx::ambiguous_tensor_name "Can't automatically
// detect output tensor name. Please use AS 'name' at the end of expression,
// to name the output tensor.". The shape bounds of a computed column are
// found once, here, by running the functor over placeholder rows that carry
// no data. Every error is returned in the promise, which is already settled.
async::promise<std::shared_ptr<heimdall::column_view>>
build_computed_column(query_core::bound_values inputs, const query_core::generic_functor<nd::array>& functor,
                      const std::vector<column_reference>& references, const std::string& alias, const table& t);

} // namespace sqx::impl
