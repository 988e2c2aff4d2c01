#pragma once

#include <pybind11/pybind11.h>

namespace py_core {

// Registers the Python classes `Future` and `FutureVoid` on the module.
void define_future(pybind11::module_& module);

} // namespace py_core
