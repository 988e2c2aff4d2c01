#pragma once

// Column types from Python type descriptions: a type name, a class, a
// `DataType` or `Type` object of the `types` submodule, a typing annotation
// (list[int], typing.Dict[str, int]) or a function making such an object.
// Run with the interpreter lock held.

#include <optional>
#include <utility>

#include <pybind11/pytypes.h>

#include "morvenic_core/types/type.hpp"
#include "nd/values/type.hpp"

namespace py_core {

// The column type a Python description names. Raises
// py_core::unsupported_python_type for descriptions of no accepted kind and
// nd::invalid_type for names that resolve to no storable dtype; errors raised
// by a called factory propagate.
morvenic_core::type python_to_type(pybind11::handle description);

// The element type of a list annotation (list[int] gives int64 with one
// dimension of unknown length; nested lists add dimensions). Nothing when
// `annotation` is no generic alias; unsupported_python_type when it is one
// whose origin is not `list`.
std::optional<nd::type> list_annotation_to_type(pybind11::handle annotation);

// The origin and the arguments (as a tuple) of a generic alias
// (types.GenericAlias or typing._GenericAlias); nothing for other values.
std::optional<std::pair<pybind11::object, pybind11::tuple>> generic_alias_parts(pybind11::handle value);

} // namespace py_core
