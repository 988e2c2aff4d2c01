#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The module functions `from_csv` and `from_parquet`; needs `ReadOnlyDataset`.
void define_tabular_import(pybind11::module_& module);

} // namespace morvenic_api_py
