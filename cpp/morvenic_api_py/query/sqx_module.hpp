#pragma once

// The `sqx` submodule (queries over the data containers named in the query
// text) and the Python class `Executor` (a prepared query).

#include <memory>

#include <pybind11/pybind11.h>

#include "morvenic_api_py/module/module_state.hpp"

namespace morvenic_api_py {

// The bare class `Executor`, registered before the classes whose methods
// return it.
void declare_executor(pybind11::module_& module);

// The submodule `sqx` with its functions. Returns the handler of the Python
// functions registered through it, which the module keeps until `_cleanup`.
std::unique_ptr<define_result> define_sqx(pybind11::module_& module);

// The methods of `Executor`.
void define_executor(pybind11::module_& module);

} // namespace morvenic_api_py
