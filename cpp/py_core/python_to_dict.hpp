#pragma once

#include <pybind11/pytypes.h>

#include "nd/values/dict.hpp"

namespace py_core {

// A Python dict as a map-backed dictionary, as unpickling a `Dict` builds
// it: keys are str (taken as UTF-8) or bytes (taken as they are), any other
// key raises pybind11::cast_error; each value goes through object_to_array.
// Where two keys give the same text the first one in the dict's order stays.
// The result lists its keys in ascending byte order. Runs with the
// interpreter lock held.
nd::dict python_to_dict(const pybind11::dict& values);

} // namespace py_core
