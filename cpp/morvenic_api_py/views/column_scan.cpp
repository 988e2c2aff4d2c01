#include "morvenic_api_py/views/column_scan.hpp"

#include <algorithm>
#include <utility>

#include "heimdall_common/group_column.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic_core/types/type.hpp"
#include "py_core/call_plumbing.hpp"
#include "storage/local/memory_provider.hpp"

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

// Below this many bytes a range takes the general read: its rows are likely
// served from datafiles the reader cache already holds, and the copy into
// Python is cheaper than a storage read of its own. Above it the copy and a
// second buffer of the result's size are what the numpy array saves.
constexpr std::uint64_t smallest_scan_bytes = std::uint64_t{1} << 20;

// The dtype and row shape of the rows of a column of this type, when the
// type fixes the dtype, numpy has it and the rows are plain arrays of it; an
// extent the type leaves open (a list's length) is negative.
std::optional<nd::type> numeric_rows(const morvenic_core::type& t)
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
    if (element.is_struct() || !nd::is_numeric(d) || d == nd::dtype::int128) {
        return std::nullopt;
    }
    return element;
}

bool has_open_extents(const icm::shape& extents) noexcept
{
    return std::any_of(extents.begin(), extents.end(), [](std::int64_t e) { return e < 0; });
}

// The shape of one row's value, read with the interpreter lock released
// and issued on the calling thread, as the range read after it is: a trip
// to the main queue and back cost a whole-column read in a fresh process
// two wake-ups before its first byte. Nothing when it cannot be read (the
// general read then reports why).
std::optional<icm::shape> stored_row_shape(const std::shared_ptr<heimdall::column_view>& column, std::int64_t row)
{
    try {
        const auto value = py_core::with_lock_released([&] {
            if (auto now = read_column_now(column, row)) {
                return std::move(*now);
            }
            return py_core::wait_blocking(request_column_values_here(column, row));
        });
        if (value.is_null() || value.is_null_value() || value.is_dynamic()) {
            return std::nullopt;
        }
        return value.shape();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The row shape a scan's array is made with: the type's, or for a type that
// leaves extents open (a list column) the range's first row's, which every
// row has when the rows are of one length. When they are not, the read's
// result does not fit the array and takes the general conversion, so the
// guess changes no result.
std::optional<icm::shape> scan_row_shape(const std::shared_ptr<heimdall::column_view>& column, const nd::type& rows,
                                         std::int64_t first_row)
{
    const auto& extents = rows.shape();
    if (!has_open_extents(extents)) {
        return extents;
    }
    // Encoded samples (images, masks stored as png) are decoded row by row
    // whatever the array: the guess would only cost one more decode.
    if (column->type().sample_compression().value_or(0) != 0) {
        return std::nullopt;
    }
    // The runs of a grouped result are made by the group column itself
    // (a key column's from one value per run) and never land in the array:
    // the guess would cost a read of the first run and a trip to the main
    // queue for nothing.
    if (dynamic_cast<const heimdall_common::impl::group_column*>(column.get()) != nullptr) {
        return std::nullopt;
    }
    auto first = stored_row_shape(column, first_row);
    if (!first || first->size() != extents.size() || has_open_extents(*first)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (extents[i] >= 0 && extents[i] != (*first)[i]) {
            return std::nullopt;
        }
    }
    return first;
}

icm::shape rows_of(std::int64_t rows, const icm::shape& row_shape)
{
    icm::shape::extent_vector extents;
    extents.reserve(row_shape.size() + 1);
    extents.push_back(rows);
    extents.insert(extents.end(), row_shape.begin(), row_shape.end());
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

// The range request, issued on the calling thread (the interpreter lock
// released) as the general read issues its own: a trip to the main queue
// would put the scans of every Python thread behind one queue thread. The
// column stays alive until the values arrive.
async::promise<nd::array> request_range_into(std::shared_ptr<heimdall::column_view> column, row_range_bounds bounds,
                                             std::shared_ptr<nd::array_allocator> allocator)
{
    try {
        auto& c = *column;
        const auto normalized = normalize_range(bounds, c.size());
        return c.request_range(normalized.start, normalized.stop, read_options(), std::move(allocator))
            .then([column = std::move(column)](nd::array value) { return value; },
                  async::continuation_target::any_thread());
    } catch (...) {
        return async::make_error_promise<nd::array>(std::current_exception());
    }
}

// Whether the column's datafiles lie in this process's memory, in a store
// that answers every read at once (a query's result): the stored bytes never
// change (a write replaces them), and the general read hands numpy a view of
// them that keeps them alive, where the scan would copy them.
bool rows_in_memory(const heimdall::column_view& column)
{
    const auto* stored = dynamic_cast<const morvenic::column_view*>(&column);
    if (stored == nullptr) {
        return false;
    }
    const auto owner = stored->lock_container();
    if (!owner) {
        return false;
    }
    const auto reader = owner->dataset_reader();
    const auto* memory = dynamic_cast<const storage::memory_reader*>(reader.get());
    return memory != nullptr && memory->reads_at_once();
}

// The numpy array for the rows of `bounds`, when the column's rows are
// numbers of one row shape (or, for a list column, presumably so) and the
// range is large enough.
std::shared_ptr<py_core::numpy_allocator> scan_allocator(const std::shared_ptr<heimdall::column_view>& column,
                                                         row_range_bounds bounds)
{
    if (rows_in_memory(*column)) {
        return nullptr;
    }
    const auto rows = numeric_rows(column->type());
    if (!rows) {
        return nullptr;
    }
    const auto normalized = normalize_range(bounds, column->size());
    const auto count = normalized.stop - normalized.start;
    if (count <= 0) {
        return nullptr;
    }
    const auto row_shape = scan_row_shape(column, *rows, normalized.start);
    if (!row_shape) {
        return nullptr;
    }
    std::uint64_t row_bytes = nd::dtype_size(rows->dtype());
    for (const auto extent : *row_shape) {
        row_bytes *= static_cast<std::uint64_t>(extent);
    }
    if (static_cast<std::uint64_t>(count) * row_bytes < smallest_scan_bytes) {
        return nullptr;
    }
    return py_core::numpy_allocator::make(rows->dtype(), rows_of(count, *row_shape));
}

} // namespace

std::optional<column_scan> start_column_scan(const std::shared_ptr<heimdall::column_view>& column,
                                             row_range_bounds bounds)
{
    auto allocator = scan_allocator(column, bounds);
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
    auto allocator = scan_allocator(column, bounds);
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
    outcome = py_core::with_lock_released([&] { return allocator.settle(result); });
    switch (outcome) {
    case settled::in_array: return allocator.array();
    case settled::needs_other_array: {
        auto other = py_core::numpy_allocator::make(allocator.dtype(), allocator.shape());
        {
            py_core::with_lock_released([&] { py_core::copy_elements(result, other->buffer()); });
        }
        return other->array();
    }
    case settled::not_fitting: break;
    }
    return convert(std::move(result));
}

} // namespace morvenic_api_py::views
