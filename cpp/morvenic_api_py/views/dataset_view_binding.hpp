#pragma once

// Python class `DatasetView`: every read-only table reaches Python through
// it (opened datasets, branch views, query results); `ReadOnlyDataset` and
// `Dataset` are its Python subclasses.

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The bare class (name, native class, shared holder), registered before the
// classes that refer to it.
void declare_dataset_view(pybind11::module_& module);

// The methods of the class registered by declare_dataset_view.
void define_dataset_view(pybind11::module_& module);

} // namespace morvenic_api_py
