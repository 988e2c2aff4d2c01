#pragma once

// Python class `Version`: one entry of a dataset's history, and the means to
// open the dataset as it was at that version.

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

void define_version(pybind11::module_& module);

} // namespace morvenic_api_py
