#pragma once

// `SchemaView` (the columns of a read-only view) and `Schema` (the columns of
// a writable dataset). Neither has a Python constructor: datasets hand them
// out.

#include <memory>

#include <pybind11/pybind11.h>

#include "heimdall/schema_view.hpp"
#include "morvenic_api/dataset/dataset.hpp"

namespace morvenic_api_py {

// One column of a writable dataset (`ColumnDefinition`), bound to the dataset
// so that it can rename or drop its column. The dataset is referred to, not
// owned: once it is gone the definition refuses both.
struct column_definition {
    std::weak_ptr<morvenic_api::dataset> dataset;
    heimdall::column_definition_view view;
};

// The columns of a writable dataset at the time it was asked.
struct dataset_schema {
    std::weak_ptr<morvenic_api::dataset> dataset;
    std::shared_ptr<heimdall::schema_view> view;
};

void define_column_definition_view(pybind11::module_& module);
void define_schema_view(pybind11::module_& module);
void define_column_definition(pybind11::module_& module);
void define_schema(pybind11::module_& module);

} // namespace morvenic_api_py
