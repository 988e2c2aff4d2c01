#pragma once

#include <functional>
#include <memory>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/deferred_rows.hpp"
#include "icm/index_mapping.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// A new table whose every view keeps the rows of the mapping, in its order;
// its join columns are empty.
table select_rows(const table& t, const icm::index_mapping_t<long>& rows);
// The same over rows listed on first use, one listing shared by every view.
table select_rows(const table& t, const std::shared_ptr<const heimdall_common::deferred_rows>& rows);

// A new table of the same names whose every view is `f` of the old one, `f`
// called once per view in name order; its join columns are empty. An error
// of `f` propagates.
table transform_views(
    const table& t,
    const std::function<std::shared_ptr<heimdall::dataset_view>(const std::shared_ptr<heimdall::dataset_view>&)>& f);

} // namespace sqx::impl
