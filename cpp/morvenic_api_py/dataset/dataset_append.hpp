#pragma once

// The bodies of the three forms of `Dataset.append`. Called with the
// interpreter lock held; each releases it while it waits.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "heimdall/dataset_view.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"

namespace morvenic_api_py::dataset_impl {

// One row (or the columns of a batch): column name to Python value.
using python_row = std::map<std::string, pybind11::object>;

// One `append_row` for a single row; otherwise one `append_rows` per stretch
// of consecutive rows with the same set of keys, in list order. Rows without
// keys between stretches are skipped; an empty list appends nothing.
void append_row_list(const dataset_ptr& ds, const std::vector<python_row>& rows);

// One `append_rows` with each value as the whole of its column.
void append_column_dict(const dataset_ptr& ds, const python_row& columns);

// Every column of `source` read in full, then appended as one batch.
void append_view(const dataset_ptr& ds, const std::shared_ptr<heimdall::dataset_view>& source);

} // namespace morvenic_api_py::dataset_impl
