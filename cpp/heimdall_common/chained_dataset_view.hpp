#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/deferred_rows.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"

namespace heimdall_common {

using column_list = icm::vector<std::shared_ptr<heimdall::column_view>>;

// A dataset view built on another view, its source, remembering the query
// that produced it. Immutable after its factory returns, except for the
// executor's single write of the query text before the view is handed out;
// after that any thread may read it.
class chained_dataset_view : public heimdall::dataset_view {
public:
    explicit chained_dataset_view(std::shared_ptr<heimdall::dataset_view> source) noexcept : source_(std::move(source))
    {
    }

    [[nodiscard]] const std::shared_ptr<heimdall::dataset_view>& source() const noexcept { return source_; }
    [[nodiscard]] const std::string& query_string() const noexcept { return query_string_; }
    [[nodiscard]] const std::string& dialect() const noexcept { return dialect_; }
    [[nodiscard]] const std::string& query_source() const noexcept { return query_source_; }
    // Called once, before the view is shared.
    void set_query_string(std::string text) { query_string_ = std::move(text); }

    // The source's form with null, {} and [] entries dropped, then
    // {"query_string": ..., "type": "chained_dataset_view"} when a query text
    // was recorded: a flat array from the bottom of the chain upwards, or
    // null when nothing is left.
    icm::json to_json() const override;

protected:
    void set_query(std::string query_string, std::string dialect, std::string query_source);

private:
    std::shared_ptr<heimdall::dataset_view> source_;
    std::string query_string_;
    std::string dialect_;
    std::string query_source_;
};

// A chained view whose columns are an explicit list. Its maker tells whether
// the columns share their rows (see dataset_view::columns_share_rows): true
// only for a list that holds one row count by construction, such as the
// columns of one row selection, or the columns of a source whose columns
// share their rows.
class chained_dataset final : public chained_dataset_view {
public:
    chained_dataset(std::shared_ptr<heimdall::dataset_view> source, column_list columns,
                    bool columns_share_rows = false)
        : chained_dataset_view(std::move(source))
        , columns_(std::move(columns))
        , share_rows_(columns_share_rows)
    {
    }

    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_[static_cast<std::size_t>(index)];
    }
    bool columns_share_rows() const override { return share_rows_; }

private:
    column_list columns_;
    bool share_rows_;
};

// Whether every column of the list is one of the view's own columns, or an
// adapter that shows one of them row for row (keeps_source_positions), over
// a view whose columns share their rows: the list then holds the view's
// rows whenever another thread adds or deletes some. False otherwise, also
// for a column the view no longer holds.
bool columns_follow_rows_of(const heimdall::dataset_view& view, const column_list& columns);

// Every column of the view filtered by the row selection (row i of the result
// is source row rows[i]), in the view's column order. The columns share
// their rows: each holds one row per entry of the selection.
std::shared_ptr<heimdall::dataset_view> make_chained_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             const icm::index_mapping_t<long>& rows);
// The same over rows listed on first use, shared by every column: counting
// the view's rows lists none.
std::shared_ptr<heimdall::dataset_view> make_chained_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             const std::shared_ptr<const deferred_rows>& rows);

// The views at the bottom of the chains under a view, in order: chained views
// are followed to their sources, a multiple chained dataset met on the way
// down as the view itself contributes each of its sources' bottoms.
icm::vector<std::shared_ptr<heimdall::dataset_view>>
original_dataset_view_over_chain(const std::shared_ptr<heimdall::dataset_view>& view);

// The same walk, keeping only the bottom views that are also a T.
template <typename T>
icm::vector<std::shared_ptr<T>> original_dataset_objects_over_chain(const std::shared_ptr<heimdall::dataset_view>& view)
{
    icm::vector<std::shared_ptr<T>> found;
    for (const auto& bottom : original_dataset_view_over_chain(view)) {
        if (auto object = std::dynamic_pointer_cast<T>(bottom)) {
            found.push_back(std::move(object));
        }
    }
    return found;
}

} // namespace heimdall_common
