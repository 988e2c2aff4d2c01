#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// Creates the module's exception types (each with the built-in `Exception`
// as its only base) and installs their translators, in table order, then
// the translator of a missing storage key into `KeyError`. Called once by
// the module body, at import.
void define_exceptions(pybind11::module_& module);

} // namespace morvenic_api_py
