#pragma once

// Reads of a row range cut at the column's stored chunks: every part is one
// piece of storage, so a caller that walks the parts in order sees all the
// values without the copy that joining them into one array would make.

#include <cstdint>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"

namespace heimdall_common {

// Rows [start, end) (0 <= start <= end <= size) as one interval per chunk
// they overlap, in order; the whole range as one interval when the column
// answers no chunk boundaries or boundaries that do not end at its size.
std::vector<row_interval> chunk_intervals(const heimdall::column_view& column, std::int64_t start, std::int64_t end);

// The values of each interval, one range read each, in order.
async::promise<std::vector<nd::array>>
read_intervals(heimdall::column_view& column, const std::vector<row_interval>& parts, storage::fetch_options options);

} // namespace heimdall_common
