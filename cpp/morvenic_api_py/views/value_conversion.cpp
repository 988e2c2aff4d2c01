#include "morvenic_api_py/views/value_conversion.hpp"

#include <span>
#include <stdexcept>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "nd/kinds/array_makers.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/exception.hpp"
#include "py_core/exception_types.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/impl/plain_values.hpp"
#include "py_core/nd_array_wrapper.hpp"
#include "py_core/object_to_array.hpp"

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

py::bytes bytes_of(const nd::array& value)
{
    const auto data = value.data();
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The extents of one row of the column with every unknown extent 0; none
// where the number of dimensions is open.
void row_extents(const morvenic_core::type& column_type, std::vector<std::int64_t>& extents)
{
    if (const auto* sequence = column_type.get_if<morvenic_core::sequence_type>()) {
        extents.push_back(0);
        row_extents(*sequence->inner, extents);
        return;
    }
    if (const auto* nullable = column_type.get_if<morvenic_core::nullable_type>()) {
        row_extents(*nullable->inner, extents);
        return;
    }
    const auto element = column_type.element_type();
    const auto& shape = element.shape();
    if (shape.is_dynamic() || shape.size() >= 255) {
        return;
    }
    for (const auto extent : shape) {
        extents.push_back(extent < 0 ? 0 : extent);
    }
}

bool holds_no_rows(const nd::array& value)
{
    return value.is_null() || (!value.is_null_value() && value.ndim() >= 1 && value.size() == 0);
}

py::object no_rows_of(const morvenic_core::type& column_type)
{
    const auto dtype = column_type.element_type().dtype();
    if (dtype == nd::dtype::str || dtype == nd::dtype::object || dtype == nd::dtype::bytes ||
        dtype == nd::dtype::unknown) {
        return py::list();
    }
    std::vector<std::int64_t> extents{0};
    row_extents(column_type, extents);
    return py_core::array_to_object(nd::make_empty_array(dtype, icm::shape(std::span<const std::int64_t>(extents))));
}

} // namespace

value_converter rows_conversion_for_type(const morvenic_core::type& column_type)
{
    auto convert = conversion_for_type(column_type);
    if (column_type.is_video()) {
        return convert;
    }
    return [column_type, convert = std::move(convert)](nd::array&& value) {
        if (holds_no_rows(value)) {
            return no_rows_of(column_type);
        }
        return convert(std::move(value));
    };
}

value_converter conversion_for_type(const morvenic_core::type& column_type)
{
    if (column_type.is_video()) {
        return
            [](nd::array&& value) { return py::cast(std::make_shared<py_core::nd_array_wrapper>(std::move(value))); };
    }
    return [](nd::array&& value) { return py_core::array_to_object(value); };
}

value_converter column_value_conversion(const heimdall::dataset_view& view, std::string_view column)
{
    const auto schema = view.schema();
    for (const auto& definition : *schema) {
        if (definition.name == column) {
            return conversion_for_type(definition.type);
        }
    }
    throw heimdall::column_does_not_exist(column);
}

py::object bytes_array_to_object(const nd::array& value)
{
    // An empty selection (col.get_bytes(slice(5, 5)), rows[[]]) reads as a
    // list of no rows whatever dtype the empty result carries: there is no
    // element whose bytes could be wrong.
    if (!value.is_null() && value.is_dynamic() && value.size() == 0) {
        return py::list();
    }
    // A null row of a nullable column has no bytes.
    if (!value.is_null() && value.is_null_value()) {
        return py::none();
    }
    if (value.is_null() || value.dtype() != nd::dtype::bytes) {
        throw py_core::exception("The array is not a bytes array");
    }
    if ((value.ndim() <= 1 && !value.is_dynamic()) || py_core::impl::holds_encoded_payload(value)) {
        return bytes_of(value);
    }
    py::list items;
    const auto count = value.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        items.append(bytes_array_to_object(value[i]));
    }
    return items;
}

nd::array write_value(py::handle value)
{
    return py_core::object_to_array(value);
}

future_ptr value_future(async::promise<nd::array> read, value_converter convert)
{
    return py_core::make_future<nd::array>(std::move(read), std::move(convert), py_core::exception_to_runtime_error);
}

future_void_ptr write_future(async::promise<void> write)
{
    return py_core::make_future_void(std::move(write));
}

} // namespace morvenic_api_py::views
