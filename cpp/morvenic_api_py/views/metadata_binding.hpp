#pragma once

#include <pybind11/pybind11.h>

namespace morvenic_api_py {

// `ReadOnlyMetadata` and its subclass `Metadata`: look-ups, key listing and
// copies of one set of metadata values, and for `Metadata` assignment.
void define_metadata(pybind11::module_& module);

} // namespace morvenic_api_py
