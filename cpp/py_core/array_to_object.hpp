#pragma once

// Native values into Python values. Every function here runs with the
// interpreter lock held.
//
// Two modes:
// - numpy mode (`array_to_object`): numeric data becomes a read-only numpy
//   array viewing the native memory (no copy; the native array is kept alive
//   by the numpy array's base object), text becomes str, bytes become bytes,
//   dictionaries become `Dict` objects;
// - list mode (`array_to_list`): plain Python values (nested lists, int,
//   float, bool, str, bytes, dict, None), as numpy's `tolist` gives them.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace icm {
class const_json;
} // namespace icm

namespace py_core {

class nd_array_wrapper;

// The result of numpy mode before it is handed to Python. Alternatives in
// tag order: 0 a numpy array (or any Python object), 1 a list, 2 a
// dictionary, 3 a str, 4 a bytes object, 5 None, 6 an `Array`.
using array_object = std::variant<pybind11::object, pybind11::list, nd::dict, pybind11::str, pybind11::bytes,
                                  pybind11::none, std::shared_ptr<nd_array_wrapper>>;

// Numpy mode for one array, as the tagged result.
array_object array_to_alternative(const nd::array& a);

// Hands a tagged result to Python: a dictionary becomes a new `Dict` object
// owning it (a plain Python dict while no `Dict` class is registered), an
// `Array` alternative its Python object; the others are Python objects already.
pybind11::object alternative_to_python(array_object&& value);

// Numpy mode for one array, as a Python object.
pybind11::object array_to_object(const nd::array& a);

// Whether numpy mode gives a numpy array over the memory of `a` itself (a
// dense array of numbers), which `view_in_place` can make.
bool views_in_place(const nd::array& a) noexcept;
// Numpy mode for such an array with `base` as the numpy array's base object
// rather than one of its own: one object can then keep the memory of
// several arrays (the columns of a batch) for all their views. `base` must
// keep the memory of `a` valid while it lives.
pybind11::object view_in_place(const nd::array& a, pybind11::handle base);

// List mode for one array.
pybind11::object array_to_list(const nd::array& a);

// The entry point: handles object arrays itself (a list of dicts for an
// object array with dimensions, one dict or None for a scalar one) and
// otherwise uses list mode when `as_list`, numpy mode when not.
pybind11::object to_python(const nd::array& a, bool as_list);

// A Python dict with one str key per dictionary key, in the dictionary's
// key order, each value converted by `to_python` with the same flag.
pybind11::dict dict_to_python(const nd::dict& d, bool as_list);

// A prefetched batch (column name, value) into a Python dict, each value in
// numpy mode; a later entry with the same name replaces an earlier one.
pybind11::dict named_arrays_to_python(const std::vector<std::pair<std::string, nd::array>>& columns);

// A parsed JSON value into plain Python values.
pybind11::object json_to_python(const icm::const_json& value);

// String-to-string maps (such as stored credentials) in both directions.
pybind11::dict string_map_to_python(const std::map<std::string, std::string, std::less<>>& map);
std::map<std::string, std::string, std::less<>> python_to_string_map(pybind11::handle mapping);

} // namespace py_core
