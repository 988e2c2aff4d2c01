#pragma once

// The query methods of `DatasetView`: the query language (or the SQL bridge)
// over the view itself. `query` and `query_async` run with the search
// configuration of the dataset the view is (its `query_config` at the time
// of the call); `prepare_query` and `explain_query` always use the defaults.

#include <memory>

#include <pybind11/pybind11.h>

#include "heimdall/dataset_view.hpp"

namespace morvenic_api_py {

// Adds `query`, `query_async`, `prepare_query` and `explain_query`.
void define_dataset_view_queries(
    pybind11::class_<heimdall::dataset_view, std::shared_ptr<heimdall::dataset_view>>& cls);

} // namespace morvenic_api_py
