#pragma once

// Python classes `RowRangeView` (a selection of rows of any dataset view) and
// `RowRange` (a selection of rows of a writable dataset, adding writes).

#include <string>

#include <pybind11/pybind11.h>

namespace morvenic_api_py::impl {

void define_row_range_view(pybind11::module_& module);
void define_row_range(pybind11::module_& module);

// Prints `text` with Python's print (the summaries of ranges and views).
void print_text(const std::string& text);

} // namespace morvenic_api_py::impl
