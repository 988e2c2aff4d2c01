/*
 * Builds new tables by replacing every dataset view while keeping its alias. Both row selections
 * go through transform_views, which calls the function before it returns, so their lambdas can
 * capture the rows by reference.
 */
#include "sqx/compile/table_operations.hpp"

#include "heimdall_common/chained_dataset_view.hpp"

namespace sqx::impl {

table select_rows(const table& t, const icm::index_mapping_t<long>& rows)
{
    return transform_views(t, [&rows](const std::shared_ptr<heimdall::dataset_view>& view) {
        return heimdall_common::make_chained_dataset(view, rows);
    });
}

table select_rows(const table& t, const std::shared_ptr<const heimdall_common::deferred_rows>& rows)
{
    return transform_views(t, [&rows](const std::shared_ptr<heimdall::dataset_view>& view) {
        // Each view receives the same shared pointer, which is what lets them share one listing.
        return heimdall_common::make_chained_dataset(view, rows);
    });
}

table transform_views(
    const table& t,
    const std::function<std::shared_ptr<heimdall::dataset_view>(const std::shared_ptr<heimdall::dataset_view>&)>& f)
{
    table result;
    for (const auto& [name, view] : t.datasets) {
        result.datasets.emplace(name, f(view));
    }
    return result;
}

} // namespace sqx::impl
