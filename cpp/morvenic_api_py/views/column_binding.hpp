#pragma once

// Python classes `ColumnView` (read access to one column of a view) and
// `Column` (a column of a writable dataset; `ColumnView` is its Python base).

#include <pybind11/pybind11.h>

namespace morvenic_api_py::impl {

void define_column_view(pybind11::module_& module);
void define_column(pybind11::module_& module);

} // namespace morvenic_api_py::impl
