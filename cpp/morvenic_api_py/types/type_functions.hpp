#pragma once

#include <pybind11/pybind11.h>

// The type functions of the `types` submodule, in their registration order.
namespace morvenic_api_py::types {

// `Bool`, `Bytes` and `Array`, which return `DataType` objects; defined
// before `Type`.
void define_data_type_functions(pybind11::module_& types_module);

// `Struct` to `Serial`, then the numeric functions `Int8` to `Float64`, each
// with its `DataType` and its indexed `Type` form; defined after `Type`.
void define_type_functions(pybind11::module_& types_module);

} // namespace morvenic_api_py::types
