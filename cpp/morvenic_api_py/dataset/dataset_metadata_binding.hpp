#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The `metadata` properties of `ReadOnlyDataset` and `Dataset`; need both
// classes and `ReadOnlyMetadata` / `Metadata`.
void define_dataset_metadata(pybind11::module_& module);

} // namespace morvenic_api_py
