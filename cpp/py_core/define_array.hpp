#pragma once

#include <pybind11/pybind11.h>

namespace py_core {

// Registers the Python class `Array` (no Python constructor: only native
// code makes them) on the module. `Future` must be registered before it.
void define_array_class(pybind11::module_& module);

} // namespace py_core
