#pragma once

#include <pybind11/pybind11.h>

// The three type classes of the `types` submodule, each defined in the
// submodule it is given.
namespace morvenic_api_py::types {

// `TypeKind`, the enum of column kinds.
void define_type_kind(pybind11::module_& types_module);
// `DataType`, over `nd::type`.
void define_data_type(pybind11::module_& types_module);
// `Type`, over `morvenic_core::type`.
void define_type(pybind11::module_& types_module);

} // namespace morvenic_api_py::types
