#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

// The `types` submodule: the Python vocabulary of column types and indexes.
// Every binding here runs on the calling thread with the interpreter lock
// held and returns at once.
namespace morvenic_api_py {

// Holders of the Python classes. Each object owns its own copy of the value;
// a binding that returns a reference into another object (with the
// reference-internal policy) makes an object that owns nothing and keeps that
// other object alive instead.
using data_type_holder = std::unique_ptr<nd::type>;
using type_holder = std::unique_ptr<morvenic_core::type>;
using index_holder = std::unique_ptr<morvenic_core::index_type>;

using data_type_class = pybind11::class_<nd::type, data_type_holder>;
using type_class = pybind11::class_<morvenic_core::type, type_holder>;

// Creates the submodule `types` of `module` and fills it: the index classes,
// `TypeKind`, `DataType`, `Type` and the type functions, in that order.
void define_types_module(pybind11::module_& module);

} // namespace morvenic_api_py
