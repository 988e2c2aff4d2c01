#pragma once

// The result view of one parameter set: the result columns over the row's
// sources, chained over the one source or over all of them.

#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The view of the columns, in their order, once all of them are ready; a
// failed column fails it. A table of one source gives a chained dataset over
// it, any other a multiple chained dataset over the sources in alias order.
// Runs where the columns complete; owns its copy of the table.
async::promise<std::shared_ptr<heimdall::dataset_view>>
make_result_view(async::promise<std::vector<std::shared_ptr<heimdall::column_view>>> columns, table t);

// The same, at once, from columns that are ready.
std::shared_ptr<heimdall::dataset_view>
assemble_result_view(std::vector<std::shared_ptr<heimdall::column_view>> columns, const table& t);

} // namespace sqx::impl
