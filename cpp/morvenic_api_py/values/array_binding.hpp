#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The module's `Array` class, registered right after the futures it returns.
void define_array(pybind11::module_& module);

} // namespace morvenic_api_py
