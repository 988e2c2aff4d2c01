/*
 * Converts a Python dict entry by entry into a byte-ordered map, which is then moved into the
 * native dictionary.
 */
#include "py_core/python_to_dict.hpp"

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "py_core/object_to_array.hpp"

namespace py = pybind11;

namespace py_core {

nd::dict python_to_dict(const py::dict& values)
{
    nd::dict::byte_ordered_map map;
    for (const auto& [key, value] : values) {
        if (!PyUnicode_Check(key.ptr()) && !PyBytes_Check(key.ptr())) {
            throw py::cast_error("Unable to cast a dictionary key of type " + std::string(py::str(key.get_type())) +
                                 " to text: keys must be str or bytes.");
        }
        auto text = key.cast<std::string>();
        // The lookup comes before the conversion, so a later duplicate's value is never converted:
        // {"a": 1, b"a": 2} passes only 1 to object_to_array.
        if (map.find(text) == map.end()) {
            map.emplace(std::move(text), object_to_array(value));
        }
    }
    return nd::dict(std::move(map));
}

} // namespace py_core
