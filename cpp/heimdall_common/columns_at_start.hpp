#pragma once

#include <memory>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chained_dataset_view.hpp"

namespace heimdall_common {

// The columns of a view whose columns and rows change (a writable dataset)
// at the moment a loop over it starts, kept for the rest of the loop. Each
// range read asks the source for every column's rows at once, which reads
// them from one state of the source; when the columns it answers with are
// not the ones kept (one was added, dropped, renamed, or dropped and added
// again under its name), or the source's state no longer holds the rows
// (std::out_of_range: rows rolled back or deleted), the kept columns are
// read one by one instead. Any other failure of the source propagates as it
// is. `columns` must be columns of `source` whose rows it shares.
std::shared_ptr<heimdall::dataset_view> columns_at_start(std::shared_ptr<heimdall::dataset_view> source,
                                                         column_list columns);

} // namespace heimdall_common
