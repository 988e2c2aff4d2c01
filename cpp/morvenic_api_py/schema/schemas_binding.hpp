#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `Random` and the module attribute `random`, the process-wide seed of the
// query language's sampling.
void define_random(pybind11::module_& module);
// The `schemas` submodule: `TextEmbeddings` and `COCOImages`.
void define_schemas(pybind11::module_& module);

} // namespace morvenic_api_py
