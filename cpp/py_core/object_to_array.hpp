#pragma once

// Conversion of any Python value into an nd::array. Every function here runs
// with the interpreter lock held, on the calling thread.

#include <string>

#include <pybind11/pytypes.h>

#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"
#include "py_core/exception.hpp"
#include "py_core/numpy_arrays.hpp"

namespace py_core {

// A Python value of no kind the conversions accept. The message names the
// rejected value by its str() text: "Unsupported Python type: {}. Morvenic
// supports only python basic types, dict, list, tuple and numpy.array."
BASE_EXCEPTION_TEXT(unsupported_python_type, exception,
                    "Unsupported Python type: {}. Morvenic supports only python basic types, dict, list, tuple and "
                    "numpy.array.",
                    const std::string&);

// The one conversion of a Python value into an array: bytes (viewed in
// place), str, bool, int (int64, or int128 above 63 bits), float, None, list,
// tuple, dict, the module's `Dict`, numpy arrays (through numpy_to_array) and
// numpy scalars, and objects exposing "array" or "item". Raises
// unsupported_python_type for anything else, py_core::exception for an int
// beyond the int128 range or a numpy long double beyond the float64 range;
// Python errors of the value's own methods propagate as
// pybind11::error_already_set. Each level of nesting counts against Python's
// recursion limit (a list that contains itself ends in RecursionError).
//
// Every caller keeps the result after the call returns (appended rows,
// column defaults, write-ahead-log values, assigned cells, query
// parameters), so numpy buffers are taken as numpy_buffers::snapshot: a
// caller that writes to its numpy array afterwards does not change what it
// handed over. Buffers nothing else can write to are still shared.
nd::array object_to_array(pybind11::handle value);
// The same with a choice of how numpy buffers are used; numpy_buffers::shared
// reads every contiguous numpy buffer in place, and later writes to it are
// seen by the result.
nd::array object_to_array(pybind11::handle value, numpy_buffers buffers);

// A bytes object, or a list or tuple of bytes objects, as one-dimensional
// bytes arrays over the objects' own memory (a list gives the list-of-arrays
// result). Anything else gives a null array of dtype unknown.
nd::array bytes_to_array(pybind11::handle value);

// The bytes of a `bytes` or `str` (its UTF-8 form) object in place, with a
// shared owner holding one reference to the object; the owner
// drops it under the interpreter lock from any thread, and leaves it alone
// once the interpreter is finalised. A `bytearray` can be resized or written
// while the buffer lives, so its bytes are copied. Other objects raise
// pybind11::cast_error.
base::read_buffer bytes_to_memory_buffer(pybind11::handle value);

} // namespace py_core
