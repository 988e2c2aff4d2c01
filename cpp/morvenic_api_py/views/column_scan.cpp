#include "morvenic_api_py/views/column_scan.hpp"

#include <algorithm>
#include <utility>

#include "async/post_to_main_queue.hpp"
#include "morvenic_core/types/type.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

// Below this many bytes a range takes the general read: its rows are likely
// served from datafiles the reader cache already holds, and the copy into
// Python is cheaper than a storage read of its own. Above it the copy and a
// second buffer of the result's size are what the numpy array saves.
constexpr std::uint64_t smallest_scan_bytes = std::uint64_t{1} << 20;

// The dtype and row shape every row of a column of this type has, when the
// type fixes both and numpy has the dtype.
std::optional<nd::type> fixed_numeric_rows(const morvenic_core::type& t)
{
    using morvenic_core::type_kind;
    if (!t.has_kind() || t.is_video() || t.is_link() || t.is_sequence() || t.is_nullable()) {
        return std::nullopt;
    }
    switch (t.kind()) {
    case type_kind::text:
    case type_kind::dict:
    case type_kind::struct_: return std::nullopt;
    default: break;
    }
    auto element = t.element_type();
    const auto d = element.dtype();
    const auto& extents = element.shape();
    if (element.is_struct() || !nd::is_numeric(d) || d == nd::dtype::int128 ||
        std::any_of(extents.begin(), extents.end(), [](std::int64_t e) { return e < 0; })) {
        return std::nullopt;
    }
    return element;
}

icm::shape rows_of(std::int64_t rows, const icm::shape& row_shape)
{
    icm::shape::extent_vector extents;
    extents.reserve(row_shape.size() + 1);
    extents.push_back(rows);
    extents.insert(extents.end(), row_shape.begin(), row_shape.end());
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

// The range request on the main queue, as every value request of a column
// is issued; the column stays alive until the values arrive.
async::promise<nd::array> request_range_into(std::shared_ptr<heimdall::column_view> column, row_range_bounds bounds,
                                             std::shared_ptr<nd::array_allocator> allocator)
{
    return async::post_to_main_queue(
        [column = std::move(column), bounds, allocator = std::move(allocator)]() mutable {
            auto& c = *column;
            const auto normalized = normalize_range(bounds, c.size());
            return c.request_range(normalized.start, normalized.stop, read_options(), std::move(allocator))
                .then([column = std::move(column)](nd::array value) { return value; },
                      async::continuation_target::any_thread());
        });
}

// The numpy array for the rows of `bounds`, when the column's rows are
// fixed-shape numbers and the range is large enough.
std::shared_ptr<py_core::numpy_allocator> scan_allocator(const heimdall::column_view& column,
                                                         row_range_bounds bounds)
{
    const auto rows = fixed_numeric_rows(column.type());
    if (!rows) {
        return nullptr;
    }
    const auto normalized = normalize_range(bounds, column.size());
    const auto count = normalized.stop - normalized.start;
    std::uint64_t row_bytes = nd::dtype_size(rows->dtype());
    for (const auto extent : rows->shape()) {
        row_bytes *= static_cast<std::uint64_t>(extent);
    }
    if (count <= 0 || static_cast<std::uint64_t>(count) * row_bytes < smallest_scan_bytes) {
        return nullptr;
    }
    return py_core::numpy_allocator::make(rows->dtype(), rows_of(count, rows->shape()));
}

} // namespace

std::optional<column_scan> start_column_scan(const std::shared_ptr<heimdall::column_view>& column,
                                             row_range_bounds bounds)
{
    auto allocator = scan_allocator(*column, bounds);
    if (!allocator) {
        return std::nullopt;
    }
    auto read = start_released([&] { return request_range_into(column, bounds, allocator); });
    return column_scan{std::move(allocator), std::move(read)};
}

std::optional<column_scan> start_range_scan(const heimdall::row_range_view& range, std::string_view name)
{
    using mapping = icm::index_mapping_t<long>;
    const auto& rows = range.rows();
    row_range_bounds bounds;
    if (rows.kind() == mapping::trivial_kind) {
        bounds = {0, rows.trivial_size()};
    } else if (rows.kind() == mapping::slice_kind && rows.slice_step() == 1) {
        bounds = {rows.slice_start(), rows.slice_stop()};
    } else {
        return std::nullopt;
    }
    auto column = column_named(*range.view(), name);
    if (!column) {
        return std::nullopt;
    }
    auto allocator = scan_allocator(*column, bounds);
    if (!allocator) {
        return std::nullopt;
    }
    auto read = start_released([&] {
        auto& c = *column;
        const auto normalized = normalize_range(bounds, c.size());
        return c.request_range(normalized.start, normalized.stop, read_options(), allocator)
            .then([view = range.view(), column](nd::array value) { return value; },
                  async::continuation_target::any_thread());
    });
    return column_scan{std::move(allocator), std::move(read)};
}

py::object finish_column_scan(column_scan&& scan, const value_converter& convert)
{
    auto result = wait_released(std::move(scan.read));
    return scanned_value(*scan.allocator, std::move(result), convert);
}

py::object scanned_value(py_core::numpy_allocator& allocator, nd::array&& result, const value_converter& convert)
{
    using settled = py_core::numpy_allocator::settled;
    settled outcome = settled::not_fitting;
    {
        py::gil_scoped_release unlocked;
        outcome = allocator.settle(result);
    }
    switch (outcome) {
    case settled::in_array: return allocator.array();
    case settled::needs_other_array: {
        auto other = py_core::numpy_allocator::make(allocator.dtype(), allocator.shape());
        {
            py::gil_scoped_release unlocked;
            py_core::copy_elements(result, other->buffer());
        }
        return other->array();
    }
    case settled::not_fitting: break;
    }
    return convert(std::move(result));
}

} // namespace morvenic_api_py::views
