#include "morvenic_api_py/views/column_binding.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "async/when_all.hpp"
#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/links_info_holder.hpp"
#include "heimdall_common/group_column.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/metadata.hpp"
#include "morvenic_api_py/views/column_rows.hpp"
#include "morvenic_api_py/views/column_scan.hpp"
#include "morvenic_api_py/views/index_resolution.hpp"
#include "morvenic_api_py/views/signature_types.hpp"
#include "morvenic_api_py/views/value_conversion.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "morvenic_core/index_categories.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/exception.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/nd_array_wrapper.hpp"
#include "query_core/index_holder.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;
using writable_ptr = std::shared_ptr<heimdall::column>;

// Video values are never decoded here: each row becomes its own `Array`,
// read one request per row.
std::vector<std::int64_t> rows_one_by_one(const views::column_rows& rows)
{
    if (const auto* bounds = std::get_if<views::row_range_bounds>(&rows)) {
        std::vector<std::int64_t> listed;
        for (auto row = bounds->start; row < bounds->stop; ++row) {
            listed.push_back(row);
        }
        return listed;
    }
    return std::get<std::vector<std::int64_t>>(rows);
}

py::list video_arrays(std::vector<nd::array>&& values)
{
    py::list arrays;
    for (auto& value : values) {
        arrays.append(py::cast(std::make_shared<py_core::nd_array_wrapper>(std::move(value))));
    }
    return arrays;
}

async::promise<std::vector<nd::array>> request_video_rows(const column_ptr& column, const views::column_rows& rows)
{
    std::vector<async::promise<nd::array>> reads;
    for (auto row : rows_one_by_one(rows)) {
        reads.push_back(views::request_column_values(column, row));
    }
    return async::when_all(std::move(reads));
}

// The rows an index names. Only a slice needs the column's length, which
// takes the container's lock; rows and lists are checked by the read.
views::column_rows rows_of(const heimdall::column_view& column, const views::read_index& index)
{
    return views::rows_of_read_index(index, std::holds_alternative<py::slice>(index) ? column.size() : 0);
}

// The most rows a read asks for with the interpreter lock held: a point
// query's answer, whose values are copied at once.
constexpr std::int64_t few_rows_read_held = 16;

bool few_rows(const views::column_rows& rows)
{
    if (std::holds_alternative<std::int64_t>(rows)) {
        return true;
    }
    if (const auto* bounds = std::get_if<views::row_range_bounds>(&rows)) {
        return bounds->stop - bounds->start <= few_rows_read_held;
    }
    return std::get<std::vector<std::int64_t>>(rows).size() <= static_cast<std::size_t>(few_rows_read_held);
}

views::read_value column_getitem(const column_ptr& column, const views::read_index& index)
{
    const auto column_type = column->type();
    auto rows = rows_of(*column, index);
    auto convert = std::holds_alternative<std::int64_t>(rows) ? views::conversion_for_type(column_type)
                                                              : views::rows_conversion_for_type(column_type);
    if (column_type.is_video() && !std::holds_alternative<std::int64_t>(rows)) {
        py::list arrays;
        for (auto row : rows_one_by_one(rows)) {
            auto read = views::start_released([&] { return views::request_column_values(column, row); });
            arrays.append(convert(views::wait_released(std::move(read))));
        }
        return views::as_read_value(std::move(arrays));
    }
    if (const auto* bounds = std::get_if<views::row_range_bounds>(&rows)) {
        if (auto scan = views::start_column_scan(column, *bounds)) {
            return views::as_read_value(views::finish_column_scan(std::move(*scan), convert));
        }
    }
    // A few rows of a column made over others (a query's result; stored
    // columns and a grouping's keys are read at once below) are asked for
    // with the lock held: their values are mostly at hand, and from many
    // threads at once giving the lock up and taking it back costs more than
    // the read. The lock is given up only for a read that has to wait.
    if (few_rows(rows) && dynamic_cast<const morvenic::column_view*>(column.get()) == nullptr &&
        dynamic_cast<const heimdall_common::impl::group_column*>(column.get()) == nullptr) {
        auto read = views::request_column_values_here(column, rows);
        if (read.holds_value()) {
            return views::as_read_value(convert(read.get()));
        }
        return views::as_read_value(
            convert(py_core::with_lock_released([&] { return py_core::wait_blocking(std::move(read)); })));
    }
    // One release of the interpreter lock for the whole read: rows served at
    // once, else the request issued and waited for on this thread, so that
    // rows a column holds at hand take no trip to the main queue and back.
    nd::array value;
    value = py_core::with_lock_released([&] {
        if (auto now = views::read_column_now(column, rows)) {
            return std::move(*now);
        }
        return py_core::wait_blocking(views::request_column_values_here(column, std::move(rows)));
    });
    return views::as_read_value(convert(std::move(value)));
}

views::future_ptr column_get_async(const column_ptr& column, const views::read_index& index)
{
    const auto column_type = column->type();
    auto rows = rows_of(*column, index);
    auto convert = std::holds_alternative<std::int64_t>(rows) ? views::conversion_for_type(column_type)
                                                              : views::rows_conversion_for_type(column_type);
    if (column_type.is_video() && !std::holds_alternative<std::int64_t>(rows)) {
        auto reads = views::start_released([&] { return request_video_rows(column, rows); });
        auto convert_all = [](std::vector<nd::array>&& values) -> py::object {
            return video_arrays(std::move(values));
        };
        return py_core::make_future<std::vector<nd::array>>(std::move(reads), std::move(convert_all),
                                                            py_core::exception_to_runtime_error);
    }
    if (const auto* bounds = std::get_if<views::row_range_bounds>(&rows)) {
        if (auto scan = views::start_column_scan(column, *bounds)) {
            auto into_array = [allocator = std::move(scan->allocator), convert](nd::array&& value) {
                return views::scanned_value(*allocator, std::move(value), convert);
            };
            return views::value_future(std::move(scan->read), std::move(into_array));
        }
    }
    auto read = views::start_released([&] { return views::request_column_values(column, std::move(rows)); });
    return views::value_future(std::move(read), std::move(convert));
}

views::bytes_value column_get_bytes(const column_ptr& column, const views::read_index& index)
{
    auto rows = rows_of(*column, index);
    nd::array value;
    value = py_core::with_lock_released(
        [&] { return py_core::wait_blocking(views::request_column_bytes(column, std::move(rows))); });
    return views::as_bytes_value(views::bytes_array_to_object(value));
}

views::future_ptr column_get_bytes_async(const column_ptr& column, const views::read_index& index)
{
    auto rows = rows_of(*column, index);
    auto read = views::start_released([&] { return views::request_column_bytes(column, std::move(rows)); });
    return views::value_future(std::move(read), [](nd::array&& value) { return views::bytes_array_to_object(value); });
}

// The columns of the current format refuse to make a holder at all (they
// never store links); to Python that is a column without links info.
std::shared_ptr<heimdall::links_info_holder> links_holder_of(heimdall::column_view& column)
{
    try {
        return column.links_info();
    } catch (const morvenic::exception&) {
        return nullptr;
    }
}

py::dict column_links_info(const column_ptr& column)
{
    nd::array data;
    std::string key;
    py_core::with_lock_released([&] {
        auto holder = links_holder_of(*column);
        if (!holder) {
            throw std::runtime_error("ColumnView does not have links info");
        }
        data = py_core::wait_blocking(holder->links_info_all(views::read_options()));
        key = py_core::wait_blocking(holder->creds_key());
    });
    py::dict info;
    info["key"] = py::str(key);
    info["data"] = py_core::array_to_object(data);
    return info;
}

py::list column_indexes(const column_ptr& column)
{
    icm::vector<morvenic_core::index_type> kinds;
    py_core::with_lock_released([&] {
        if (auto holder = column->index_holder()) {
            kinds = holder->index_types();
        }
    });
    py::list indexes;
    for (const auto& kind : kinds) {
        indexes.append(py::cast(kind));
    }
    return indexes;
}

std::string column_repr(const char* class_name, const py::handle self)
{
    const auto& column = self.cast<const heimdall::column_view&>();
    return fmt::format("{}(name='{}', dtype={}, length={}) at {:#x}", class_name, column.name(),
                       views::column_dtype_name(column), column.size(), reinterpret_cast<std::uintptr_t>(self.ptr()));
}

// The write of a Python value over the rows an int or slice names. The rows
// are checked before the value is converted; the update itself is issued with
// the lock released.
// A value the column refuses (its dtype, shape or range) is reported as the
// row writes report it, as an invalid value for the named column, so that a
// caller catches one error class whichever way it writes.
template <typename Update>
async::promise<void> refused_as_invalid_value(const heimdall::column& column, Update&& update)
{
    try {
        return update();
    } catch (const nd::exception& e) {
        throw morvenic::invalid_column_value_exception(column.name(), e.what());
    } catch (const morvenic_core::exception& e) {
        throw morvenic::invalid_column_value_exception(column.name(), e.what());
    }
}

async::promise<void> start_column_write(const writable_ptr& column, const views::write_index& index, py::handle value)
{
    const auto length = column->size();
    if (const auto* row = std::get_if<std::int64_t>(&index)) {
        auto converted = views::write_value(value);
        const auto normalized = nd::normalize_index(*row, length);
        return views::start_released([&] {
            return refused_as_invalid_value(*column,
                                            [&] { return column->update_row(normalized, std::move(converted)); });
        });
    }
    const auto adjusted = views::adjust_slice(std::get<py::slice>(index), length);
    if (adjusted.step > 1) {
        throw py_core::exception("The operation does not support slicing with step > 1.");
    }
    if (adjusted.step < 0) {
        throw py_core::exception("The operation does not support slicing with a negative step.");
    }
    auto converted = views::write_value(value);
    if (adjusted.count == 0) {
        // A slice that selects no rows (col[5:2]) writes none: the update of
        // the rows between its bounds would change rows Python never named.
        return async::make_fulfilled_void();
    }
    const auto stop = adjusted.start + adjusted.count;
    return views::start_released([&] {
        return refused_as_invalid_value(
            *column, [&] { return column->update_rows(adjusted.start, stop, std::move(converted)); });
    });
}

// An index as Python names it: by kind name or `IndexType` member (the
// category then follows the column's type), by a category object of the
// `types` submodule (that category, the kind as it holds it) or by an
// `Index` (used as it is). Alternatives are tried in this order.
using index_argument =
    std::variant<std::string, morvenic_core::morvenic_index_type::type, morvenic_core::text_index_type,
                 morvenic_core::json_index_type, morvenic_core::numeric_index_type, morvenic_core::unique_index_type,
                 morvenic_core::embedding_index_type, morvenic_core::embeddings_matrix_index_type,
                 morvenic_core::index_type>;

// Runs with the interpreter lock released: it may read the column's type.
morvenic_core::index_type requested_index(const heimdall::column_view& column, const index_argument& argument)
{
    return std::visit(
        [&column](const auto& value) -> morvenic_core::index_type {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return views::index_type_from_name(value, column.type());
            } else if constexpr (std::is_same_v<V, morvenic_core::morvenic_index_type::type>) {
                return views::resolve_index_category(value, column.type());
            } else if constexpr (std::is_same_v<V, morvenic_core::index_type>) {
                return value;
            } else {
                return value.to_index_type();
            }
        },
        argument);
}

void change_index(const writable_ptr& column, const py::object& index_type, bool create)
{
    index_argument argument;
    try {
        argument = index_type.cast<index_argument>();
    } catch (const py::cast_error&) {
        throw py::type_error("index_type must be an index name (str), an IndexType, an index object of the types "
                             "module or an Index");
    }
    // The index is resolved and built (or dropped) with the lock released:
    // other Python threads run meanwhile.
    py_core::with_lock_released([&] {
        const auto index = requested_index(*column, argument);
        if (create) {
            column->create_index(index);
        } else {
            column->drop_index(index);
        }
    });
}

template <typename Class>
void add_statistics(Class& cls)
{
    cls.def_property_readonly(
        "statistics", [](const column_ptr& column) { return py::cast(column->statistics()); },
        "Get aggregated statistics for this column.");
}

// Python iterates over a column (neither class defines __iter__) by reading
// rows 0, 1, ... until the read of the row at the row count raises
// IndexError; numpy's conversion of a column without a slice does the same.
// That one read is refused here, before it is made, with the error and text
// the read would raise, so that the end of every such loop takes no C++
// exception and no request. Any other row, and a column whose row count or
// type cannot be read, takes the general read, which reports what is wrong.
PyObject* column_sequence_item(PyObject* self, Py_ssize_t i)
{
    try {
        const auto& column = py::handle(self).cast<const heimdall::column_view&>();
        const auto n = column.size();
        if (i >= n || i < -n) {
            (void)column.type();
            const auto text = fmt::format("Index {} is out of range. Allowed range is from {} to {}.",
                                          static_cast<std::int64_t>(i), -n, n - 1);
            PyErr_SetString(PyExc_IndexError, text.c_str());
            return nullptr;
        }
    } catch (const std::exception&) {
        // Reported by the general read below, with its own error.
    }
    PyObject* index = PyLong_FromSsize_t(i);
    if (index == nullptr) {
        return nullptr;
    }
    PyObject* value = PyObject_GetItem(self, index);
    Py_DECREF(index);
    return value;
}

void refuse_rows_past_the_end(const py::handle cls)
{
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_as_sequence->sq_item = &column_sequence_item;
    PyType_Modified(type);
}

} // namespace

void define_column_view(py::module_& module)
{
    py::class_<heimdall::column_view, column_ptr> cls(module, "ColumnView");
    cls.def("__str__", [](const column_ptr& column) { return views::column_text(*column); })
        .def("__repr__", [](py::object self) { return column_repr("ColumnView", self); })
        .def_property_readonly("name", [](const column_ptr& column) { return column->name(); })
        .def_property_readonly("indexes", &column_indexes)
        .def("__len__", [](const column_ptr& column) { return column->size(); })
        .def("__getitem__", &column_getitem, py::arg("index"))
        .def("get_async", &column_get_async, py::arg("index"))
        .def("get_bytes", &column_get_bytes, py::arg("index"))
        .def("get_bytes_async", &column_get_bytes_async, py::arg("index"))
        .def("_links_info", &column_links_info)
        .def_property_readonly(
            "metadata", [](const column_ptr& column) { return morvenic_api::read_only_metadata::of_column(column); });
    add_statistics(cls);
    refuse_rows_past_the_end(cls);
}

void define_column(py::module_& module)
{
    // The column's view part is a virtual base, so the pointer to it differs
    // from the pointer to the column: marking the class as one of multiple
    // inheritance makes every conversion to `ColumnView` adjust the pointer.
    py::class_<heimdall::column, heimdall::column_view, writable_ptr> cls(module, "Column", py::multiple_inheritance());
    cls.def("__str__", [](const writable_ptr& column) { return views::column_text(*column); })
        .def("__repr__", [](py::object self) { return column_repr("Column", self); })
        .def(
            "__setitem__",
            [](const writable_ptr& column, const views::write_index& index, py::object value) {
                auto write = start_column_write(column, index, value);
                // Interpreter lock rule: released for the wait.
                views::wait_released(std::move(write));
            },
            py::arg("index"), py::arg("value"))
        .def(
            "set_async",
            [](const writable_ptr& column, const views::write_index& index, py::object value) {
                return views::write_future(start_column_write(column, index, value));
            },
            py::arg("index"), py::arg("value"))
        .def(
            "create_index",
            [](const writable_ptr& column, py::object index_type) { change_index(column, index_type, true); },
            py::arg("index_type"))
        .def(
            "drop_index",
            [](const writable_ptr& column, py::object index_type) { change_index(column, index_type, false); },
            py::arg("index_type"))
        .def_property_readonly("metadata",
                               [](const writable_ptr& column) { return morvenic_api::metadata::of_column(column); });
    add_statistics(cls);
    refuse_rows_past_the_end(cls);
}

} // namespace morvenic_api_py::impl
