#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `_cleanup_datafiles` of `Dataset`; needs the class and `_CleanupReport`.
void define_dataset_maintenance(pybind11::module_& module);

} // namespace morvenic_api_py
