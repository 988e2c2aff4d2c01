#pragma once

// Python class `History`: the ordered versions of one branch of a dataset.

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

void define_history(pybind11::module_& module);

} // namespace morvenic_api_py
