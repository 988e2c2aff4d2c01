#pragma once

// Plain Python values of the array conversions. Run with the interpreter
// lock held.

#include <string>

#include <pybind11/pybind11.h>

#include "nd/values/array.hpp"

namespace py_core::impl {

// An encoded sample carried with its decoded shape (a mask payload held with
// the mask's extents): a contiguous array with dimensions whose shape has more
// elements than it holds bytes. It is one value, its bytes; its shape is
// never walked.
bool holds_encoded_payload(const nd::array& a);

// Bytes values: an array of one value (no dimensions, or one dimension over
// the value's bytes, or an encoded payload) is one bytes object of its data
// bytes; otherwise a list over the first dimension by the same rule.
pybind11::object bytes_to_python(const nd::array& a);

// The signed decimal text of a 128-bit integer.
std::string int128_text(__int128 value);

// Text: the data bytes of one value as one str (strict UTF-8); an array of
// one record per string gives a list over its first dimension.
pybind11::object text_to_python(const nd::array& a);

} // namespace py_core::impl
