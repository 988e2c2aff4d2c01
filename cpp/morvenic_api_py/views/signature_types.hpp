#pragma once

// Python results whose bound signatures name the kinds of values they can
// be: `Union[numpy.ndarray, list, Dict, str, bytes, None, Array]` for read
// values and `Union[bytes, list]` for stored bytes. Output only.

#include <utility>

#include <pybind11/pybind11.h>

namespace morvenic_api_py::views {

struct read_value {
    pybind11::object value;
};

struct bytes_value {
    pybind11::object value;
};

inline read_value as_read_value(pybind11::object value)
{
    return {std::move(value)};
}
inline bytes_value as_bytes_value(pybind11::object value)
{
    return {std::move(value)};
}

} // namespace morvenic_api_py::views

namespace pybind11::detail {

template <>
struct type_caster<morvenic_api_py::views::read_value> {
    PYBIND11_TYPE_CASTER(morvenic_api_py::views::read_value,
                         const_name("Union[numpy.ndarray, list, Dict, str, bytes, None, Array]"));
    bool load(handle, bool) { return false; }
    static handle cast(const morvenic_api_py::views::read_value& result, return_value_policy, handle)
    {
        return result.value.inc_ref();
    }
};

template <>
struct type_caster<morvenic_api_py::views::bytes_value> {
    PYBIND11_TYPE_CASTER(morvenic_api_py::views::bytes_value, const_name("Union[bytes, list]"));
    bool load(handle, bool) { return false; }
    static handle cast(const morvenic_api_py::views::bytes_value& result, return_value_policy, handle)
    {
        return result.value.inc_ref();
    }
};

} // namespace pybind11::detail
