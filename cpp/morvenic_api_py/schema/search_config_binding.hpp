#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// Classes `SearchConfig` and `IndexBuildConfig`. Both are held by shared
// pointer: an object made in Python owns its value, while one handed out by
// a dataset aliases the dataset's own settings and keeps the dataset alive.
void define_search_config(pybind11::module_& module);

} // namespace morvenic_api_py
