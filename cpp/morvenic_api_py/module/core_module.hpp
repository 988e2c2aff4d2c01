#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The submodule `core` with its value classes `MemoryBuffer`,
// `IndexMapping64`, `Dict` and `ExplainQueryResult`, in that order. None has a Python constructor:
// the system hands them out, and `IndexMapping64` and `Dict` also come back
// from unpickling.
void define_core_module(pybind11::module_& module);

namespace impl {
void define_memory_buffer(pybind11::module_& core);
void define_index_mapping(pybind11::module_& core);
void define_dict(pybind11::module_& core);
void define_explain_query_result(pybind11::module_& core);
} // namespace impl

} // namespace morvenic_api_py
