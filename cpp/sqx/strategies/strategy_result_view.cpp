#include "sqx/strategies/strategy_result_view.hpp"

#include <utility>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"

namespace sqx::impl {

std::shared_ptr<heimdall::dataset_view>
assemble_result_view(std::vector<std::shared_ptr<heimdall::column_view>> columns, const table& t)
{
    heimdall_common::column_list list;
    list.reserve(columns.size());
    for (auto& c : columns) {
        list.push_back(std::move(c));
    }
    if (t.datasets.size() == 1) {
        // Columns taken as they are from a source whose columns share their
        // rows keep sharing them; computed columns count the rows of the
        // moment they were made, so a list holding one is checked by length.
        const auto& source = t.datasets.begin()->second;
        const bool shared = heimdall_common::columns_follow_rows_of(*source, list);
        return std::make_shared<heimdall_common::chained_dataset>(source, std::move(list), shared);
    }
    heimdall_common::view_list sources;
    sources.reserve(t.datasets.size());
    for (const auto& [alias, view] : t.datasets) {
        sources.push_back(view);
    }
    return std::make_shared<heimdall_common::multiple_chained_dataset>(std::move(sources), std::move(list));
}

async::promise<std::shared_ptr<heimdall::dataset_view>>
make_result_view(async::promise<std::vector<std::shared_ptr<heimdall::column_view>>> columns, table t)
{
    return std::move(columns).then(
        [t = std::move(t)](std::vector<std::shared_ptr<heimdall::column_view>> ready) {
            return assemble_result_view(std::move(ready), t);
        },
        async::targets::here());
}

} // namespace sqx::impl
