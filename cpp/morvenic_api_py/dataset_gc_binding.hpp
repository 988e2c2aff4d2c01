#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `_GCReport` and the `_gc_candidates`, `_gc_arm` and `_gc_collect` members
// of `Dataset`; needs the class.
void define_dataset_gc(pybind11::module_& module);

} // namespace morvenic_api_py
