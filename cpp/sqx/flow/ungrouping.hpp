#pragma once

#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// UNGROUP BY over every view of the table. SPLIT expands every group of the
// first group column into its rows, group columns becoming their sources,
// other columns repeating their group's value, plus a "frame_number" column
// of each row's place in its group. A count n cuts every group into n pieces
// of near-equal length (the remainder in the last), a list of lengths into
// pieces of those lengths (the rest of the group in the last); both keep only
// the group columns and return a view without columns, or with n = 1,
// unchanged. Refusals (heimdall_common::exception): "Split should be positive
// number.", "Lengths array should not be empty.", "Lengths array should not
// contain negative numbers.", "The source dataset is not a group."; an error
// of the view adapters becomes sqx::exception "Can't apply ungroup on the
// source dataset.".
table apply_ungrouping(const query_core::statement& statement, const table& source);

} // namespace sqx::impl
