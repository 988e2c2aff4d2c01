#pragma once

// The ORDER BY of a set operation, applied to the operation's result.

#include <memory>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "nd/values/array.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl {

// The result's rows ordered by the operation's ORDER BY list (every item,
// each in its direction, ties of one broken by the next), then cut to the
// operation's LIMIT and OFFSET; without ORDER BY only cut. The datasets' read
// caches are limited while the keys are computed and given back whatever
// the outcome. Its parameters are read from `parameter_row`, the run's row
// as a parameter array of one set. `tree` keeps the parsed operation alive until the ordering
// has settled; the continuations run where their inputs settle.
async::promise<std::shared_ptr<heimdall::dataset_view>>
order_set_result(std::shared_ptr<heimdall::dataset_view> result, const hsql::SetOperationClause& operation,
                 const nd::array& parameter_row, const sqx::options& options, std::shared_ptr<const void> tree);

} // namespace sqx::impl
