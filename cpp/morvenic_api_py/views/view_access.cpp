/*
 * Turns Python subscripts and iteration into rows, row selections and columns. A key is sorted by
 * its Python type: text finds a column, an integer becomes one checked position, and the rest goes
 * through the slice and list builders, which end in a type error for unsupported keys. Read-only
 * views and writable datasets follow the same path and differ in the row, range and column types
 * they produce.
 */
#include "morvenic_api_py/views/view_access.hpp"

#include <fmt/format.h>

#include "heimdall/exceptions.hpp"
#include "icm/vector.hpp"
#include "morvenic_api_py/views/row_iteration.hpp"
#include "nd/values/array.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

[[noreturn]] void throw_missing_column(std::string_view name)
{
    throw heimdall::column_does_not_exist(name);
}

// Bounds are clipped to the length as Python does: over 10 rows, [-3:] gives start 7, stop 10,
// step 1. Over 5 rows, [::-1] gives start 4, stop -1, step -1, where the stop means one before row
// 0 and must not be counted from the end again.
icm::index_mapping_t<long> slice_selection(std::int64_t length, const py::slice& key)
{
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // Fails with the Python error already set, for example ValueError for a step of zero, which is
    // passed on unchanged.
    if (PySlice_Unpack(key.ptr(), &start, &stop, &step) != 0) {
        throw py::error_already_set();
    }
    const auto count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
    // Over 10 rows, [7:3] selects nothing and becomes the slice 7 to 7. The step is set to 1
    // because write_range_values accepts only step-1 slices.
    if (count == 0) {
        // Keep the place but select nothing, so writes see an empty range.
        return icm::index_mapping_t<long>::slice(start, start, 1);
    }
    return icm::index_mapping_t<long>::slice(start, stop, step);
}

icm::index_mapping_t<long> listed_selection(std::int64_t length, const py::sequence& key)
{
    const auto count = py::len(key);
    if (count == 0) {
        return {};
    }
    icm::vector<long> rows;
    rows.reserve(count);
    for (const auto item : key) {
        // Over 5 rows, [-1, 0, -1] becomes 4, 0, 4. The first bad item throws, so no partial
        // selection is returned.
        rows.push_back(check_row_position(item.cast<std::int64_t>(), length));
    }
    return icm::index_mapping_t<long>::list(std::move(rows));
}

[[noreturn]] void throw_bad_key(py::handle key)
{
    throw py::type_error(fmt::format("Indices must be int, slice, list, tuple or str, not {}",
                                     py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>()));
}

// An int key, when `key` is one: Python ints and objects with __index__,
// but no floats or str.
bool is_int_key(py::handle key)
{
    // Python's bool is a subclass of int, so True passes here and selects row 1.
    return PyLong_Check(key.ptr()) || PyIndex_Check(key.ptr());
}

} // namespace

std::int64_t check_row_position(std::int64_t position, std::int64_t length)
{
    return nd::normalize_index(position, length);
}

// Integers are not handled here and end in the type error, so callers must test is_int_key first.
icm::index_mapping_t<long> row_selection(std::int64_t length, py::handle key)
{
    if (PySlice_Check(key.ptr())) {
        return slice_selection(length, py::reinterpret_borrow<py::slice>(key));
    }
    if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
        return listed_selection(length, py::reinterpret_borrow<py::sequence>(key));
    }
    throw_bad_key(key);
}

std::shared_ptr<heimdall::column_view> find_column(const heimdall::dataset_view& view, std::string_view name)
{
    if (auto column = view.column_view_named(name)) {
        return column;
    }
    throw_missing_column(name);
}

std::shared_ptr<heimdall::column> find_writable_column(const heimdall::dataset& dataset, std::string_view name)
{
    // A writable dataset hands out its writable columns as its views.
    if (auto column = std::dynamic_pointer_cast<heimdall::column>(dataset.column_view_named(name))) {
        return column;
    }
    throw_missing_column(name);
}

py::object view_getitem(std::shared_ptr<heimdall::dataset_view> view, py::handle key)
{
    if (PyUnicode_Check(key.ptr())) {
        return py::cast(find_column(*view, key.cast<std::string>()));
    }
    if (is_int_key(key)) {
        const auto position = check_row_position(key.cast<std::int64_t>(), view->size());
        return py::cast(heimdall::row_view(std::move(view), position));
    }
    // Kept as its own statement: the size must be read before the view is moved, and the order in
    // which call arguments are evaluated is not fixed.
    auto rows = row_selection(view->size(), key);
    return py::cast(heimdall::row_range_view(std::move(view), std::move(rows)));
}

py::object dataset_getitem(std::shared_ptr<heimdall::dataset> dataset, py::handle key)
{
    if (PyUnicode_Check(key.ptr())) {
        return py::cast(find_writable_column(*dataset, key.cast<std::string>()));
    }
    if (is_int_key(key)) {
        const auto position = check_row_position(key.cast<std::int64_t>(), dataset->size());
        return py::cast(heimdall::row(std::move(dataset), position));
    }
    // The selection may be any slice or list here; whether it can be written is checked later, by
    // write_range_values.
    auto rows = row_selection(dataset->size(), key);
    return py::cast(heimdall::row_range(std::move(dataset), std::move(rows)));
}

py::iterator view_iter(std::shared_ptr<heimdall::dataset_view> view, py::handle owner)
{
    // Read before the pointer is moved away; the positions to visit are fixed from this length.
    const auto length = view->size();
    auto rows = views::iterate_rows<heimdall::row_view>(std::move(view), icm::index_mapping_t<long>::trivial(length));
    views::keep_owner_alive(rows.iterator, owner);
    return rows.iterator;
}

py::iterator dataset_iter(std::shared_ptr<heimdall::dataset> dataset, py::handle owner)
{
    const auto length = dataset->size();
    auto rows = views::iterate_rows<heimdall::row>(std::move(dataset), icm::index_mapping_t<long>::trivial(length));
    views::keep_owner_alive(rows.iterator, owner);
    return rows.iterator;
}

} // namespace morvenic_api_py
