#include "morvenic_api_py/views/row_binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "heimdall/row.hpp"
#include "morvenic_api_py/views/signature_types.hpp"
#include "morvenic_api_py/views/value_conversion.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "py_core/array_to_object.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

using views::read_options;

std::string row_text(const heimdall::row_view& row)
{
    return fmt::format("Row({})", row.index());
}

// The lookup of the column's conversion runs first, with the lock held, so
// a missing column raises before anything is read. The column is found once:
// its type gives the conversion, as a read of the column itself gives it,
// and a stored row is read from it at once.
views::read_value row_getitem(const heimdall::row_view& row, const std::string& column)
{
    if (auto found = views::column_named(*row.view(), column)) {
        auto convert = views::conversion_for_type(found->type());
        std::optional<nd::array> now;
        now =
            py_core::with_lock_released([&] { return views::read_column_now(found, views::column_rows(row.index())); });
        if (now) {
            return views::as_read_value(convert(std::move(*now)));
        }
    }
    auto convert = views::column_value_conversion(*row.view(), column);
    auto read = views::read_row_value(row, column);
    return views::as_read_value(convert(views::wait_released(std::move(read))));
}

views::future_ptr row_get_async(const heimdall::row_view& row, const std::string& column)
{
    auto convert = views::column_value_conversion(*row.view(), column);
    auto read = views::start_released([&] { return views::read_row_value(row, column); });
    return views::value_future(std::move(read), std::move(convert));
}

views::bytes_value row_get_bytes(const heimdall::row_view& row, const std::string& column)
{
    auto read = views::read_row_bytes(row, column);
    return views::as_bytes_value(views::bytes_array_to_object(views::wait_released(std::move(read))));
}

views::future_ptr row_get_bytes_async(const heimdall::row_view& row, const std::string& column)
{
    auto read = views::start_released([&] { return views::read_row_bytes(row, column); });
    return views::value_future(std::move(read), [](nd::array&& value) { return views::bytes_array_to_object(value); });
}

// Every column of the view at this row, read one after another from the
// calling thread, keyed by name in column order.
py::dict row_to_dict(const heimdall::row_view& row)
{
    py::dict values;
    for (const auto& column : row.view()->column_views()) {
        nd::array value;
        value = py_core::with_lock_released([&] {
            const auto index = nd::normalize_index(row.index(), column->size());
            return py_core::wait_blocking(column->request_sample(index, read_options()));
        });
        values[py::str(column->name())] = py_core::array_to_object(value);
    }
    return values;
}

void row_setitem(const heimdall::row& row, const std::string& column, py::handle value)
{
    auto converted = views::write_value(value);
    py_core::with_lock_released(
        [&] { py_core::wait_blocking(views::write_row_value(row, column, std::move(converted))); });
}

views::future_void_ptr row_set_async(const heimdall::row& row, const std::string& column, py::handle value)
{
    auto converted = views::write_value(value);
    auto write = views::start_released([&] { return views::write_row_value(row, column, std::move(converted)); });
    return views::write_future(std::move(write));
}

template <typename Row>
void add_reads_before_writes(py::class_<Row>& cls)
{
    cls.def("__str__", [](const Row& row) { return row_text(row); })
        .def(
            "__getitem__", [](const Row& row, const std::string& column) { return row_getitem(row, column); },
            py::arg("column"))
        .def(
            "get_async", [](const Row& row, const std::string& column) { return row_get_async(row, column); },
            py::arg("column"));
}

template <typename Row>
void add_reads_after_writes(py::class_<Row>& cls)
{
    cls.def(
           "get_bytes", [](const Row& row, const std::string& column) { return row_get_bytes(row, column); },
           py::arg("column"))
        .def(
            "get_bytes_async",
            [](const Row& row, const std::string& column) { return row_get_bytes_async(row, column); },
            py::arg("column"))
        .def_property_readonly("row_id", [](const Row& row) { return row.index(); })
        .def("to_dict", [](const Row& row) { return row_to_dict(row); });
}

} // namespace

void define_row_view(py::module_& module)
{
    py::class_<heimdall::row_view> cls(module, "RowView");
    add_reads_before_writes(cls);
    add_reads_after_writes(cls);
}

void define_row(py::module_& module)
{
    py::class_<heimdall::row> cls(module, "Row");
    add_reads_before_writes(cls);
    cls.def(
           "__setitem__",
           [](const heimdall::row& row, const std::string& column, py::object value) {
               row_setitem(row, column, value);
           },
           py::arg("column"), py::arg("value"))
        .def(
            "set_async",
            [](const heimdall::row& row, const std::string& column, py::object value) {
                return row_set_async(row, column, value);
            },
            py::arg("column"), py::arg("value"));
    add_reads_after_writes(cls);
}

} // namespace morvenic_api_py::impl
