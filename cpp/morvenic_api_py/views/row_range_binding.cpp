#include "morvenic_api_py/views/row_range_binding.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "heimdall/row.hpp"
#include "morvenic_api_py/views/column_scan.hpp"
#include "morvenic_api_py/views/row_iteration.hpp"
#include "morvenic_api_py/views/signature_types.hpp"
#include "morvenic_api_py/views/value_conversion.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "py_core/array_to_object.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

py::object convert_values(nd::array&& value)
{
    return py_core::array_to_object(value);
}
py::object convert_bytes(nd::array&& value)
{
    return views::bytes_array_to_object(value);
}

// Range reads are issued from the calling thread with the lock released; a
// missing column raises at the call.
using range_request = async::promise<nd::array> (*)(const heimdall::row_range_view&, std::string_view);

py::object range_read(const heimdall::row_range_view& range, const std::string& column,
                      const views::value_converter& convert, range_request request = views::read_range_values)
{
    nd::array value;
    value = py_core::with_lock_released([&] { return py_core::wait_blocking(request(range, column)); });
    return convert(std::move(value));
}

views::future_ptr range_read_async(const heimdall::row_range_view& range, const std::string& column,
                                   views::value_converter convert, range_request request = views::read_range_values)
{
    auto read = views::start_released([&] { return request(range, column); });
    return views::value_future(std::move(read), convert);
}

// The conversion of a column's values over the range: a range without rows
// reads as a column's selection of no rows does; a missing column raises at
// the read.
views::value_converter range_conversion(const heimdall::row_range_view& range, const std::string& column)
{
    const auto found = views::column_named(*range.view(), column);
    if (!found || found->type().is_video()) {
        return convert_values;
    }
    return views::rows_conversion_for_type(found->type());
}

// Values of a column over the range, read into one numpy array when they
// fit one.
py::object range_values(const heimdall::row_range_view& range, const std::string& column)
{
    const auto convert = range_conversion(range, column);
    if (auto scan = views::start_range_scan(range, column)) {
        return views::finish_column_scan(std::move(*scan), convert);
    }
    return range_read(range, column, convert);
}

views::future_ptr range_values_async(const heimdall::row_range_view& range, const std::string& column)
{
    auto convert = range_conversion(range, column);
    if (auto scan = views::start_range_scan(range, column)) {
        auto into_array = [allocator = std::move(scan->allocator), convert](nd::array&& value) {
            return views::scanned_value(*allocator, std::move(value), convert);
        };
        return views::value_future(std::move(scan->read), std::move(into_array));
    }
    return range_read_async(range, column, std::move(convert));
}

void range_summary(const heimdall::row_range_view& range)
{
    std::string text;
    text = py_core::with_lock_released([&] { return views::range_summary_text(range); });
    print_text(text);
}

void range_setitem(const heimdall::row_range& range, const std::string& column, py::handle value)
{
    auto converted = views::write_value(value);
    py_core::with_lock_released(
        [&] { py_core::wait_blocking(views::write_range_values(range, column, std::move(converted))); });
}

views::future_void_ptr range_set_async(const heimdall::row_range& range, const std::string& column, py::handle value)
{
    auto converted = views::write_value(value);
    auto write = views::start_released([&] { return views::write_range_values(range, column, std::move(converted)); });
    return views::write_future(std::move(write));
}

template <typename Range>
void add_selection_members(py::class_<Range>& cls)
{
    using row_type = std::conditional_t<std::is_same_v<Range, heimdall::row_range>, heimdall::row, heimdall::row_view>;
    cls.def("summary", [](const Range& range) { range_summary(range); })
        .def("__len__", [](const Range& range) { return range.size(); })
        .def(
            "__iter__",
            [](const Range& range) {
                if constexpr (std::is_same_v<Range, heimdall::row_range>) {
                    return views::iterate_rows<row_type>(range.dataset(), range.rows());
                } else {
                    return views::iterate_rows<row_type>(range.view(), range.rows());
                }
            },
            py::keep_alive<0, 1>())
        .def(
            "__getitem__",
            [](const Range& range, const std::string& column) {
                return views::as_read_value(range_values(range, column));
            },
            py::arg("column"))
        .def(
            "get_async",
            [](const Range& range, const std::string& column) { return range_values_async(range, column); },
            py::arg("column"));
}

template <typename Range>
void add_bytes_members(py::class_<Range>& cls)
{
    cls.def(
           "get_bytes",
           [](const Range& range, const std::string& column) {
               return views::as_bytes_value(range_read(range, column, convert_bytes, views::read_range_bytes));
           },
           py::arg("column"))
        .def(
            "get_bytes_async",
            [](const Range& range, const std::string& column) {
                return range_read_async(range, column, convert_bytes, views::read_range_bytes);
            },
            py::arg("column"));
}

} // namespace

void print_text(const std::string& text)
{
    py::print(text);
}

void define_row_range_view(py::module_& module)
{
    py::class_<heimdall::row_range_view> cls(module, "RowRangeView");
    add_selection_members(cls);
    add_bytes_members(cls);
}

void define_row_range(py::module_& module)
{
    py::class_<heimdall::row_range> cls(module, "RowRange");
    add_selection_members(cls);
    cls.def(
           "__setitem__",
           [](const heimdall::row_range& range, const std::string& column, py::object value) {
               range_setitem(range, column, value);
           },
           py::arg("column"), py::arg("value"))
        .def(
            "set_async",
            [](const heimdall::row_range& range, const std::string& column, py::object value) {
                return range_set_async(range, column, value);
            },
            py::arg("column"), py::arg("value"));
    add_bytes_members(cls);
}

} // namespace morvenic_api_py::impl
