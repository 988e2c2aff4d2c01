// `Dict`: the value type of dictionary and JSON columns, a string-keyed
// dictionary of arrays. Values read from it convert as row and column reads
// do (numeric values become read-only numpy views, nested dictionaries
// become `Dict` objects).

#include <string>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_api_py/module/core_module.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/python_to_dict.hpp"
#include "query_core/json_equal.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

using other_value = std::variant<py::dict, nd::dict>;

// Two dictionaries compare by their JSON documents. One without a document
// of its own (a map, as unpickling builds it) is compared through its
// JSON-backed form, so that equality never fails for a valid dictionary.
bool same_content(const nd::dict& a, const nd::dict& b)
{
    const auto a_json = a.evaluated().data();
    const auto b_json = b.evaluated().data();
    return sqx::impl::json_equal(a_json.value(), b_json.value());
}

// Counts a nesting level against the interpreter's recursion limit, so a
// dict that contains itself ends in RecursionError.
class nesting_level {
public:
    nesting_level()
    {
        if (Py_EnterRecursiveCall(" while comparing a Dict") != 0) {
            throw py::error_already_set();
        }
    }
    nesting_level(const nesting_level&) = delete;
    nesting_level& operator=(const nesting_level&) = delete;
    ~nesting_level() { Py_LeaveRecursiveCall(); }
};

// A copy of a Python value with numpy arrays and scalars inside dicts,
// lists and tuples turned into plain Python values, as list mode gives them.
py::object plain_values(const py::handle& value)
{
    const nesting_level level;
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (const auto& [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            out[key] = plain_values(item);
        }
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (const auto& item : value) {
            out.append(plain_values(item));
        }
        return out;
    }
    if (py::hasattr(value, "tolist") && py::hasattr(value, "dtype")) {
        return value.attr("tolist")();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Against a Python dict both sides are compared as plain Python values:
// numpy values on either side would make a nested comparison ambiguous.
bool compare(const nd::dict& self, const other_value& other, bool equal)
{
    if (const auto* plain = std::get_if<py::dict>(&other)) {
        auto mine = py_core::dict_to_python(self, true);
        auto theirs = plain_values(*plain);
        return py::bool_(theirs.attr(equal ? "__eq__" : "__ne__")(mine));
    }
    const bool same = same_content(std::get<nd::dict>(other), self);
    return equal ? same : !same;
}

py::list keys_of(const nd::dict& d)
{
    py::list out;
    for (const auto& key : d.keys()) {
        out.append(py::str(key));
    }
    return out;
}

py::list items_of(const nd::dict& d)
{
    py::list out;
    for (const auto& key : d.keys()) {
        out.append(py::make_tuple(py::str(key), py_core::array_to_object(d.at(key))));
    }
    return out;
}

} // namespace

void define_dict(py::module_& core)
{
    py::class_<nd::dict>(core, "Dict")
        .def(py::pickle([](const nd::dict& d) { return py_core::dict_to_python(d, false); },
                        [](const py::dict& state) { return py_core::python_to_dict(state); }))
        .def(
            "__eq__", [](const nd::dict& self, const other_value& other) { return compare(self, other, true); },
            py::arg("other"))
        .def(
            "__ne__", [](const nd::dict& self, const other_value& other) { return compare(self, other, false); },
            py::arg("other"))
        .def("keys", &keys_of)
        .def("items", &items_of)
        .def(
            "to_dict",
            [](const nd::dict& d, bool convert_numpy_to_list) {
                return py_core::dict_to_python(d, convert_numpy_to_list);
            },
            py::arg("convert_numpy_to_list") = false)
        .def("__len__", [](const nd::dict& d) { return d.keys().size(); })
        .def("__str__", [](const nd::dict& d) { return nd::dict_to_text(d); })
        .def(
            "__getitem__",
            [](const nd::dict& d, const std::string& key) { return py_core::array_to_object(d.at(key)); },
            py::arg("key"))
        .def(
            "__contains__", [](const nd::dict& d, const std::string& key) { return d.contains(key); }, py::arg("key"));
}

} // namespace morvenic_api_py::impl
