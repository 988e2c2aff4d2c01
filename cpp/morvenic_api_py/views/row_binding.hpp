#pragma once

// Python classes `RowView` (a row of any dataset view) and `Row` (a row of a
// writable dataset, adding writes).

#include <pybind11/pybind11.h>

namespace morvenic_api_py::impl {

void define_row_view(pybind11::module_& module);
void define_row(pybind11::module_& module);

} // namespace morvenic_api_py::impl
