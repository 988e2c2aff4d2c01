// `IndexMapping64`: a row selection over signed 64-bit row indices.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "icm/index_mapping.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json_text.hpp"
#include "morvenic_api_py/core_module.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

using mapping = icm::index_mapping_t<long>;

long position(const mapping& m, std::int64_t index)
{
    const auto n = static_cast<std::int64_t>(m.size());
    if (index < 0 || index >= n) {
        throw std::out_of_range("Index " + std::to_string(index) + " is out of range [0-" + std::to_string(n - 1) +
                                "]");
    }
    return m[static_cast<std::size_t>(index)];
}

py::tuple state_of(const mapping& m) { return py::make_tuple(icm::json_value_to_string(m.to_json())); }

mapping from_state(const py::tuple& state)
{
    py::object first = state[0];
    const auto text = first.cast<std::string>();
    return mapping::from_json(icm::parse_json(text));
}

} // namespace

void define_index_mapping(py::module_& core)
{
    py::class_<mapping>(core, "IndexMapping64", "Index Mapping for 64-bit integers")
        .def("__len__", &mapping::size)
        .def(py::pickle(&state_of, &from_state))
        .def("__getitem__", &position, py::arg("index"))
        .def(
            "__iter__", [](const mapping& m) { return py::make_iterator(m.begin(), m.end()); },
            // The iterator walks the mapping inside this object.
            py::keep_alive<0, 1>());
}

} // namespace morvenic_api_py::impl
