#include "morvenic_api_py/views/column_rows.hpp"

#include <vector>

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

// Plain Python ints, what lists of rows almost always hold, are read as
// they are; anything else (and an int too large) goes through the binding
// layer's conversion, which raises its own error.
std::int64_t listed_row(PyObject* item)
{
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
            return value;
        }
        PyErr_Clear();
    }
    // Held while converted: the conversion may run Python code that drops
    // the list's own reference.
    const auto held = py::reinterpret_borrow<py::object>(item);
    return held.cast<std::int64_t>();
}

std::vector<std::int64_t> listed_rows(const py::list& items)
{
    const auto count = PyList_GET_SIZE(items.ptr());
    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // The size is asked again at every step: a conversion that runs Python
    // code may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        rows.push_back(listed_row(PyList_GET_ITEM(items.ptr(), i)));
    }
    return rows;
}

std::vector<std::int64_t> listed_rows(const py::tuple& items)
{
    const auto count = PyTuple_GET_SIZE(items.ptr());
    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        rows.push_back(listed_row(PyTuple_GET_ITEM(items.ptr(), i)));
    }
    return rows;
}

} // namespace

adjusted_slice adjust_slice(const py::slice& slice, std::int64_t length)
{
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) != 0) {
        throw py::error_already_set();
    }
    const auto count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
    return {start, stop, step, count};
}

column_rows rows_of_read_index(const read_index& index, std::int64_t length)
{
    if (const auto* row = std::get_if<std::int64_t>(&index)) {
        return *row;
    }
    if (const auto* slice = std::get_if<py::slice>(&index)) {
        const auto adjusted = adjust_slice(*slice, length);
        if (adjusted.step == 1) {
            return row_range_bounds{adjusted.start, adjusted.start + adjusted.count};
        }
        std::vector<std::int64_t> rows;
        rows.reserve(static_cast<std::size_t>(adjusted.count));
        for (std::int64_t i = 0; i < adjusted.count; ++i) {
            rows.push_back(adjusted.start + i * adjusted.step);
        }
        return rows;
    }
    if (const auto* list = std::get_if<py::list>(&index)) {
        return listed_rows(*list);
    }
    return listed_rows(std::get<py::tuple>(index));
}

} // namespace morvenic_api_py::views
