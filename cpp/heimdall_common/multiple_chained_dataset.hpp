#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "heimdall_common/chained_dataset_view.hpp"
#include "icm/json_wrapper/json.hpp"

namespace heimdall_common {

using view_list = icm::vector<std::shared_ptr<heimdall::dataset_view>>;

// The view of a result that draws on several source views. Not a chained
// view: a tag refuses it, and the walks down a chain descend into each
// source. Immutable after construction except for the executor's single
// write of the query text.
class multiple_chained_dataset final : public heimdall::dataset_view {
public:
    multiple_chained_dataset(view_list sources, column_list columns)
        : sources_(std::move(sources))
        , columns_(std::move(columns))
    {
    }

    [[nodiscard]] const view_list& sources() const noexcept { return sources_; }
    [[nodiscard]] const std::string& query_string() const noexcept { return query_string_; }
    // Called once, before the view is shared.
    void set_query_string(std::string text) { query_string_ = std::move(text); }

    // [{"query_string": ...}] once a query text is recorded; otherwise the
    // array of the sources' forms; {"type": "multiple_chained_dataset"}
    // without either.
    icm::json to_json() const override;
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        return columns_[static_cast<std::size_t>(index)];
    }

private:
    view_list sources_;
    column_list columns_;
    std::string query_string_;
};

// The rows of `first` followed by those of `second`, column by column in the
// first view's order, matched by name. Numeric dtypes are reconciled through
// cast columns; class labels of the second view are translated into one
// merged list of class names. Refusals: datasets_mismatch_uneven_columns,
// datasets_mismatch_missing_column, column_mismatch.
std::shared_ptr<heimdall::dataset_view> merge_datasets(const std::shared_ptr<heimdall::dataset_view>& first,
                                                       const std::shared_ptr<heimdall::dataset_view>& second);

// Label translation of the second of two class-label columns.
using label_table = std::unordered_map<int, int>;

// The metadata of two class-label columns merged: the first's class names
// keep their positions, names only the second knows are appended, and the
// table maps each label of the second into the merged list.
std::pair<icm::json, label_table> merge_class_label_info(const icm::json& x, const icm::json& y);

} // namespace heimdall_common
