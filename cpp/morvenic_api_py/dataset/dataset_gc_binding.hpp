#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// The class `_GCReport`, registered with the other report records.
void define_gc_report(pybind11::module_& module);

// The `_gc_candidates`, `_gc_arm` and `_gc_collect` members of `Dataset`;
// needs that class and `_GCReport`.
void define_dataset_gc(pybind11::module_& module);

} // namespace morvenic_api_py
