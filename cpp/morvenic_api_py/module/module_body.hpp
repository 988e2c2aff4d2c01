#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

/// Fills the freshly created `_morvenic` module with its classes, functions,
/// submodules and attributes, in registration order. Raises on any failure.
void module_body(pybind11::module_& module);

} // namespace morvenic_api_py
