#pragma once

// The numpy side of the array conversions. Run with the interpreter lock held.

#include <pybind11/numpy.h>

#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace py_core::impl {

// numpy's element type for the numeric dtypes as the conversions hand them
// out: the types of the same names, bfloat16 as the raw two-byte type "<V2"
// and int128 as object. Other dtypes throw nd::unknown_dtype.
pybind11::dtype numpy_element_type(nd::dtype d);

// A read-only numpy array over the elements of a dense numeric array (the
// result of nd::eval), sharing its memory: the numpy array's base object owns
// a copy of the array, which keeps the memory valid while any view exists.
// A scalar gives a zero-dimensional numpy array.
pybind11::array numpy_view(const nd::array& dense);
// The same view with `base` as its base object instead of one of its own:
// `base` must keep the memory of `dense` valid for as long as it lives.
pybind11::array numpy_view(const nd::array& dense, pybind11::handle base);

// A new read-only numpy object array of Python ints for a one-dimensional
// int128 array; other ranks raise ValueError "array has incorrect number of
// dimensions: {n}; expected 1".
pybind11::array int128_object_array(const nd::array& dense);
// One int128 value (a dense array without dimensions) as a Python int.
pybind11::object int128_scalar(const nd::array& dense);

} // namespace py_core::impl
