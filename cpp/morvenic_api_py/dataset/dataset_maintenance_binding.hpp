#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `_cleanup_datafiles`, `_reader` and `_writer` of `Dataset`; needs the class,
// `_CleanupReport` and the storage classes.
void define_dataset_maintenance(pybind11::module_& module);

} // namespace morvenic_api_py
