#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column.hpp"
#include "heimdall/dataset_view.hpp"
#include "nd/values/array.hpp"

namespace heimdall {

// The write interface of a dataset: row appends, updates and deletes. Bad
// values fail the returned promises with the implementer's own errors.
class dataset : public dataset_view {
public:
    // Column name to value.
    using row_values = std::map<std::string, nd::array>;

    // Each value is the cell of the named column.
    virtual async::promise<void> append_row(row_values row) = 0;
    // Each value holds one element per appended row.
    virtual async::promise<void> append_rows(row_values rows) = 0;
    virtual async::promise<void> update_row(std::int64_t row_id, std::string column_name, nd::array new_value) = 0;
    // The rows [start_row_id, end_row_id); new_value holds one element per row.
    virtual async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                             std::string column_name, nd::array new_value) = 0;
    virtual async::promise<void> update_row(std::int64_t row_id, row_values new_values) = 0;
    virtual async::promise<void> update_rows(std::int64_t start_row_id, std::int64_t end_row_id,
                                             row_values new_values) = 0;
    virtual void delete_row(std::int64_t row_id) = 0;
    virtual void delete_rows(std::vector<std::int64_t> row_ids) = 0;
    virtual void delete_rows(std::int64_t start_row_id, std::int64_t end_row_id) = 0;
    virtual std::shared_ptr<column> get_column(std::int32_t index) const = 0;

    // The view part of the column that get_column returns for the index.
    std::shared_ptr<column_view> get_column_view(std::int32_t index) const override { return get_column(index); }
};

} // namespace heimdall
