#include "morvenic_api_py/views/column_rows.hpp"

#include <vector>

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

std::vector<std::int64_t> listed_rows(const py::sequence& items)
{
    std::vector<std::int64_t> rows;
    rows.reserve(py::len(items));
    for (const auto item : items) {
        rows.push_back(item.cast<std::int64_t>());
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
