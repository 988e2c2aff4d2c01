/*
 * Builds datasets over other views and walks back down the chains they form. A row selection
 * becomes a dataset of filtered columns, descriptions are gathered from the bottom of the chain
 * upwards, and the bottom views can be collected again. Another walk, over column adapters,
 * decides whether a column list still follows a view's rows.
 */
#include "heimdall_common/chained_dataset_view.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "heimdall/snapshot_origin.hpp"
#include "heimdall_common/chained_column_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"

namespace heimdall_common {

namespace {

bool is_blank(const icm::json& j)
{
    return j.is_null() || ((j.is_object() || j.is_array()) && j.size() == 0);
}

} // namespace

void chained_dataset_view::set_query(std::string query_string, std::string dialect, std::string query_source)
{
    query_string_ = std::move(query_string);
    dialect_ = std::move(dialect);
    query_source_ = std::move(query_source);
}

icm::json chained_dataset_view::to_json() const
{
    icm::json out;
    if (source_) {
        // A query's own pointer to a shared snapshot names its own source.
        const icm::json j = heimdall::description_of(source_);
        // An array is spliced in entry by entry to keep the result flat: a source described as [A,
        // B] under a recorded query gives [A, B, query], not [[A, B], query].
        if (j.is_array()) {
            for (std::size_t i = 0; i < j.size(); ++i) {
                icm::json element(j.at(i));
                if (!is_blank(element)) {
                    out.push_back(std::move(element));
                }
            }
        } else if (!is_blank(j)) {
            out.push_back(j);
        }
    }
    if (!query_string_.empty()) {
        out.push_back(icm::json::object({{"query_string", query_string_}, {"type", "chained_dataset_view"}}));
    }
    return out;
}

namespace {

template <typename Rows>
std::shared_ptr<heimdall::dataset_view> chain_over(const std::shared_ptr<heimdall::dataset_view>& view,
                                                   const Rows& rows)
{
    const auto sources = view->column_views();
    column_list columns;
    columns.reserve(sources.size());
    for (const auto& source : sources) {
        columns.push_back(make_filtered_column(source, rows));
    }
    // Passing true is justified only because every column above was filtered by the same `rows`;
    // columns_follow_rows_of relies on this answer.
    return std::make_shared<chained_dataset>(view, std::move(columns), true);
}

} // namespace

bool columns_follow_rows_of(const heimdall::dataset_view& view, const column_list& columns)
{
    if (!view.columns_share_rows()) {
        return false;
    }
    // This list keeps the columns alive while their raw addresses are compared; a freed address
    // could be reused and match an unrelated column.
    const auto own = view.column_views();
    std::unordered_set<const heimdall::column_view*> held;
    held.reserve(own.size());
    for (const auto& column : own) {
        held.insert(column.get());
    }
    return std::all_of(columns.begin(), columns.end(), [&held](const std::shared_ptr<heimdall::column_view>& column) {
        // The membership test runs before each step down, so an adapter that is itself a column of
        // the view matches as it stands. For a held column A, a cast over A matches after one
        // step; an adapter that doesn't keep positions turns `c` null and fails the whole list.
        const heimdall::column_view* c = column.get();
        // Adapters that keep every row at its position are walked down to
        // the column they show; any other adapter has rows of its own.
        while (c != nullptr && !held.contains(c)) {
            const auto* adapter = dynamic_cast<const chained_column_view*>(c);
            c = adapter != nullptr && adapter->keeps_source_positions() ? adapter->source().get() : nullptr;
        }
        return c != nullptr;
    });
}

std::shared_ptr<heimdall::dataset_view> make_chained_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             const icm::index_mapping_t<long>& rows)
{
    return chain_over(view, rows);
}

std::shared_ptr<heimdall::dataset_view> make_chained_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             const std::shared_ptr<const deferred_rows>& rows)
{
    return chain_over(view, rows);
}

icm::vector<std::shared_ptr<heimdall::dataset_view>>
original_dataset_view_over_chain(const std::shared_ptr<heimdall::dataset_view>& view)
{
    icm::vector<std::shared_ptr<heimdall::dataset_view>> result;
    std::function<void(std::shared_ptr<heimdall::dataset_view>)> visit =
        [&](std::shared_ptr<heimdall::dataset_view> v) {
            // Tested once per visited view, ahead of the loop below, so a multiple dataset is
            // split only when it is the view passed in or a direct source of another one.
            if (const auto* multiple = dynamic_cast<const multiple_chained_dataset*>(v.get())) {
                for (const auto& source : multiple->sources()) {
                    visit(source);
                }
                return;
            }
            while (const auto* chained = dynamic_cast<const chained_dataset_view*>(v.get())) {
                // The assignment copies the source pointer before releasing the old view, which
                // matters because that pointer is stored inside the old view.
                v = chained->source();
            }
            // A chained view without a source ends the loop with null, and that null is added to
            // the result.
            result.push_back(std::move(v));
        };
    visit(view);
    return result;
}

} // namespace heimdall_common
