#pragma once

#include <map>
#include <memory>
#include <string>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"

namespace sqx {

// A resolved FROM clause: the dataset views by alias ("" for one unaliased
// source), and for a join the column names of its ON condition.
struct table {
    std::map<std::string, std::shared_ptr<heimdall::dataset_view>> datasets;
    std::string join_left_column;
    std::string join_right_column;
};

namespace impl {

// The column `alias`.`name` of the table, or, for an empty alias, the one
// column of that name among all its datasets. An unknown alias is refused
// with sqx::parser_error "Dataset alias {} in expression {}.{} is not
// found.", a name found under two aliases with "Column {} appears in
// multiple datasets aliases - {} and {}. Please specify which one is used.",
// a missing column with sqx::tensor_does_not_exist.
std::shared_ptr<heimdall::column_view> find_table_column(const table& t, const std::string& alias,
                                                         const std::string& name);

} // namespace impl
} // namespace sqx
