#pragma once

// A Python iterator whose bound signature names what it yields:
// `Iterator[RowView]`, `Iterator[Version]`, ... Output only.

#include <pybind11/pybind11.h>

namespace morvenic_api_py::views {

template <typename Item>
struct typed_iterator {
    pybind11::iterator iterator;
};

} // namespace morvenic_api_py::views

namespace pybind11::detail {

template <typename Item>
struct type_caster<morvenic_api_py::views::typed_iterator<Item>> {
    PYBIND11_TYPE_CASTER(morvenic_api_py::views::typed_iterator<Item>,
                         const_name("Iterator[") + make_caster<Item>::name + const_name("]"));
    bool load(handle, bool) { return false; }
    static handle cast(const morvenic_api_py::views::typed_iterator<Item>& items, return_value_policy, handle)
    {
        return items.iterator.inc_ref();
    }
};

} // namespace pybind11::detail
