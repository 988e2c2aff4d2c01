#include "morvenic_api_py/views/view_reads.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "base/aligned_pairs.hpp"
#include "heimdall/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_values.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dtype.hpp"
#include "py_core/call_plumbing.hpp"
#include "query_core/index_holder.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace morvenic_api_py::views {

namespace {

// Passes the promise's outcome on while `owner` stays alive, so the view or
// column a request came from outlives the request.
template <typename Owner>
async::promise<nd::array> keep_alive(async::promise<nd::array> p, Owner owner)
{
    return std::move(p).then([owner = std::move(owner)](nd::array value) { return value; },
                             async::continuation_target::any_thread());
}

template <typename Owner>
async::promise<void> keep_alive(async::promise<void> p, Owner owner)
{
    return std::move(p).then([owner = std::move(owner)]() {}, async::continuation_target::any_thread());
}

heimdall::column_view& column_or_throw(const heimdall::dataset_view& view, std::string_view name)
{
    auto column = column_named(view, name);
    if (!column) {
        throw heimdall::column_does_not_exist(name);
    }
    return *column;
}

// One promise per row, joined in row order into one list array.
async::promise<nd::array> join_rows(std::vector<async::promise<nd::array>> parts)
{
    return async::when_all(std::move(parts))
        .then(
            [](std::vector<nd::array> values) {
                icm::vector<nd::array> rows;
                rows.reserve(values.size());
                for (auto& v : values) {
                    rows.push_back(std::move(v));
                }
                return nd::impl::make_dynamic_array(std::move(rows));
            },
            async::continuation_target::any_thread());
}

template <typename RequestRow>
async::promise<nd::array> request_each_row(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                           RequestRow request_row)
{
    const auto length = column.size();
    std::vector<async::promise<nd::array>> parts;
    parts.reserve(rows.size());
    for (auto row : rows) {
        parts.push_back(request_row(nd::normalize_index(row, length)));
    }
    return join_rows(std::move(parts));
}

// The rows of a list (or any other non-contiguous selection) of a stored
// column, read grouped by datafile; null for other columns.
std::optional<async::promise<nd::array>> request_listed_rows(heimdall::column_view& column,
                                                             const icm::index_mapping_t<long>& rows,
                                                             morvenic::impl::read_kind kind)
{
    auto* stored = dynamic_cast<morvenic::column_view*>(&column);
    if (stored == nullptr) {
        return std::nullopt;
    }
    std::vector<std::int64_t> positions;
    positions.reserve(rows.size());
    for (auto row : rows) {
        positions.push_back(row);
    }
    return stored->request_rows(positions, kind);
}

bool is_unit_slice(const icm::index_mapping_t<long>& rows) noexcept
{
    return rows.kind() == icm::index_mapping_t<long>::slice_kind && rows.slice_step() == 1;
}

// The rows of a trivial mapping or a step-1 slice as one range.
row_range_bounds whole_range_of(const icm::index_mapping_t<long>& rows) noexcept
{
    if (rows.kind() == icm::index_mapping_t<long>::trivial_kind) {
        return {0, rows.trivial_size()};
    }
    return {rows.slice_start(), rows.slice_stop()};
}

icm::index_mapping_t<long> list_mapping(std::vector<std::int64_t> rows)
{
    if (rows.empty()) {
        return {};
    }
    icm::vector<long> values(rows.begin(), rows.end());
    return icm::index_mapping_t<long>::list(std::move(values));
}

// No rows of a column whose rows all have one numeric shape: the (0, ...)
// array of its dtype, as an empty selection of a numpy array gives. Other
// columns have no such array (their rows differ, or are not numbers).
std::optional<nd::array> no_rows_of_fixed_shape(const morvenic_core::type& t)
{
    if (t.kind() != morvenic_core::type_kind::generic && t.kind() != morvenic_core::type_kind::embedding) {
        return std::nullopt;
    }
    const auto element = t.element_type();
    const auto& row = element.shape();
    if (element.is_struct() || !nd::is_numeric(element.dtype()) || row.is_dynamic() ||
        std::any_of(row.begin(), row.end(), [](std::int64_t extent) { return extent < 0; })) {
        return std::nullopt;
    }
    std::vector<std::int64_t> extents{0};
    extents.insert(extents.end(), row.begin(), row.end());
    return nd::make_empty_array(element.dtype(), icm::shape(std::span<const std::int64_t>(extents)));
}

std::string nullable_inner_dtype(const morvenic_core::type& t);

std::string type_dtype_name(const morvenic_core::type& t)
{
    switch (t.kind()) {
    case morvenic_core::type_kind::text: return "str";
    case morvenic_core::type_kind::dict: return "object";
    case morvenic_core::type_kind::nullable: return nullable_inner_dtype(t);
    default: break;
    }
    const auto element = t.element_type();
    if (element.is_struct()) {
        return "object";
    }
    return std::string(nd::dtype_name(element.dtype()));
}

std::string nullable_inner_dtype(const morvenic_core::type& t)
{
    const auto* record = t.get_if<morvenic_core::nullable_type>();
    if (record == nullptr || !record->inner) {
        return "unknown";
    }
    return type_dtype_name(*record->inner);
}

std::string column_type_text(heimdall::column_view& column)
{
    auto text = column.type().to_string();
    std::string index_name;
    if (auto holder = column.index_holder()) {
        index_name = holder->index_type_name();
    }
    if (index_name.empty()) {
        return text;
    }
    if (!text.empty() && text.back() == ')') {
        text.pop_back();
        return text + ", index=" + index_name + ")";
    }
    return text + " (index=" + index_name + ")";
}

std::vector<std::pair<std::string, std::string>> column_pairs(const heimdall::dataset_view& view, bool with_index)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto columns = view.column_views();
    pairs.reserve(columns.size());
    for (const auto& column : columns) {
        pairs.emplace_back(column->name(), with_index ? column_type_text(*column) : column->type().to_string());
    }
    return pairs;
}

} // namespace

storage::fetch_options read_options() noexcept
{
    storage::fetch_options options;
    options.priority = read_priority;
    return options;
}

std::shared_ptr<heimdall::column_view> column_named(const heimdall::dataset_view& view, std::string_view name)
{
    return view.column_view_named(name);
}

row_range_bounds normalize_range(row_range_bounds bounds, std::int64_t length)
{
    const auto limit = length == std::numeric_limits<std::int64_t>::max() ? length : length + 1;
    const auto a = nd::normalize_index(bounds.start, limit);
    const auto b = nd::normalize_index(bounds.stop, limit);
    return {std::min(a, b), std::max(a, b)};
}

async::promise<nd::array> read_row_value(heimdall::row_view row, std::string column)
{
    return async::post_to_main_queue([row = std::move(row), column = std::move(column)]() {
        auto& found = column_or_throw(*row.view(), column);
        const auto index = nd::normalize_index(row.index(), found.size());
        return keep_alive(found.request_sample(index, read_options()), row.view());
    });
}

async::promise<nd::array> read_row_bytes(heimdall::row_view row, std::string column)
{
    return async::post_to_main_queue([row = std::move(row), column = std::move(column)]() {
        auto& found = column_or_throw(*row.view(), column);
        const auto index = nd::normalize_index(row.index(), found.size());
        return keep_alive(found.request_bytes(index, read_options()), row.view());
    });
}

async::promise<void> write_row_value(heimdall::row row, std::string column, nd::array value)
{
    return async::post_to_main_queue(
        [row = std::move(row), column = std::move(column), value = std::move(value)]() mutable {
            auto dataset = row.dataset();
            return keep_alive(dataset->update_row(row.index(), std::move(column), std::move(value)), dataset);
        });
}

async::promise<nd::array> request_by_index(std::shared_ptr<heimdall::column_view> column,
                                           const icm::index_mapping_t<long>& rows)
{
    auto& c = *column;
    if (rows.kind() == icm::index_mapping_t<long>::single_index_kind) {
        const auto index = nd::normalize_index(rows.single_value(), c.size());
        return keep_alive(c.request_sample(index, read_options()), std::move(column));
    }
    if (rows.kind() == icm::index_mapping_t<long>::trivial_kind || is_unit_slice(rows)) {
        const auto bounds = normalize_range(whole_range_of(rows), c.size());
        return keep_alive(c.request_range(bounds.start, bounds.stop, read_options(), nullptr), std::move(column));
    }
    if (auto listed = request_listed_rows(c, rows, morvenic::impl::read_kind::value)) {
        return keep_alive(std::move(*listed), std::move(column));
    }
    if (const auto* group = dynamic_cast<const heimdall_common::impl::group_column*>(&c);
        group != nullptr && !rows.empty()) {
        // Groups of a grouping's key column are their keys repeated: listed
        // groups are made from the keys, as a range of groups is, instead of
        // being read from the source group by group. Rows are checked in
        // order, as the reads one by one check them.
        const auto length = c.size();
        std::vector<std::int64_t> normalized;
        normalized.reserve(rows.size());
        for (const auto row : rows) {
            normalized.push_back(nd::normalize_index(row, length));
        }
        if (auto runs = group->runs_at(normalized)) {
            return async::make_fulfilled_promise(std::move(*runs));
        }
    }
    if (!rows.empty() && dynamic_cast<const heimdall_common::impl::filtered_column*>(&c) != nullptr) {
        // Rows of a query result are one more selection of its source, read
        // as one range of it: its rows are then copied out at once instead
        // of being requested one by one.
        const auto length = c.size();
        icm::vector<long> normalized;
        normalized.reserve(rows.size());
        for (const auto row : rows) {
            normalized.push_back(nd::normalize_index(row, length));
        }
        auto picked =
            heimdall_common::make_filtered_column(column, icm::index_mapping_t<long>::list(std::move(normalized)));
        auto& selected = *picked;
        return keep_alive(selected.request_range(0, selected.size(), read_options(), nullptr), std::move(picked));
    }
    auto joined = request_each_row(c, rows, [&c](std::int64_t row) { return c.request_sample(row, read_options()); });
    return keep_alive(std::move(joined), std::move(column));
}

async::promise<nd::array> request_bytes_by_index(std::shared_ptr<heimdall::column_view> column,
                                                 const icm::index_mapping_t<long>& rows)
{
    auto& c = *column;
    if (rows.kind() == icm::index_mapping_t<long>::trivial_kind || is_unit_slice(rows)) {
        const auto normalized = normalize_range(whole_range_of(rows), c.size());
        return keep_alive(c.request_range_bytes(normalized.start, normalized.stop, read_options()), std::move(column));
    }
    if (auto listed = request_listed_rows(c, rows, morvenic::impl::read_kind::bytes)) {
        return keep_alive(std::move(*listed), std::move(column));
    }
    auto joined = request_each_row(c, rows, [&c](std::int64_t row) { return c.request_bytes(row, read_options()); });
    return keep_alive(std::move(joined), std::move(column));
}

namespace {

// The request of a column read, on the thread that calls it.
async::promise<nd::array> issue_column_values(std::shared_ptr<heimdall::column_view> column, column_rows& rows)
{
    auto& c = *column;
    if (const auto* row = std::get_if<std::int64_t>(&rows)) {
        const auto index = nd::normalize_index(*row, c.size());
        return keep_alive(c.request_sample(index, read_options()), std::move(column));
    }
    if (const auto* bounds = std::get_if<row_range_bounds>(&rows)) {
        const auto normalized = normalize_range(*bounds, c.size());
        return keep_alive(c.request_range(normalized.start, normalized.stop, read_options(), nullptr),
                          std::move(column));
    }
    auto& listed = std::get<std::vector<std::int64_t>>(rows);
    if (listed.empty()) {
        if (auto none = no_rows_of_fixed_shape(c.type())) {
            return async::make_fulfilled_promise(std::move(*none));
        }
    }
    auto mapping = list_mapping(std::move(listed));
    return request_by_index(std::move(column), mapping);
}

} // namespace

async::promise<nd::array> request_column_values(std::shared_ptr<heimdall::column_view> column, column_rows rows)
{
    auto selection = std::make_shared<column_rows>(std::move(rows));
    return async::post_to_main_queue([column = std::move(column), selection = std::move(selection)]() mutable {
        return issue_column_values(std::move(column), *selection);
    });
}

async::promise<nd::array> request_column_values_here(std::shared_ptr<heimdall::column_view> column, column_rows rows)
{
    try {
        return issue_column_values(std::move(column), rows);
    } catch (...) {
        return async::make_error_promise<nd::array>(std::current_exception());
    }
}

namespace {

// The value of a read that is mostly in already (rows of readers at hand),
// taken as it is without a wait's future.
nd::array settled_or_waited(async::promise<nd::array> read)
{
    if (read.holds_value()) {
        return read.get();
    }
    return py_core::wait_blocking(std::move(read));
}

// Rows whose datafiles have their readers at hand in the reader cache, read
// on the calling thread; nothing when a reader is not at hand or the read
// fails (the queued read then reports what is wrong).
std::optional<nd::array> read_cached_rows(morvenic::column_view& column, std::span<const std::uint64_t> positions,
                                          bool single)
{
    const std::vector<std::int64_t> listed(positions.begin(), positions.end());
    auto read = column.request_cached_rows(listed, single);
    if (!read) {
        return std::nullopt;
    }
    return settled_or_waited(std::move(*read));
}

} // namespace

namespace {

// Runs of a grouping's key column that it makes from its keys at once (a
// range or a list of them); nothing for a row out of range, which the
// general read raises with its own text, and for any other read.
std::optional<nd::array> group_runs_now(const heimdall_common::impl::group_column& group, const column_rows& rows)
{
    const auto length = group.size();
    if (const auto* bounds = std::get_if<row_range_bounds>(&rows)) {
        if (bounds->start < -(length + 1) || bounds->start > length || bounds->stop < -(length + 1) ||
            bounds->stop > length) {
            return std::nullopt;
        }
        const auto normalized = normalize_range(*bounds, length);
        return group.runs_between(normalized.start, normalized.stop);
    }
    if (const auto* listed = std::get_if<std::vector<std::int64_t>>(&rows)) {
        std::vector<std::int64_t> normalized;
        normalized.reserve(listed->size());
        for (const auto row : *listed) {
            if (row < -length || row >= length) {
                return std::nullopt;
            }
            normalized.push_back(row < 0 ? row + length : row);
        }
        return group.runs_at(normalized);
    }
    return std::nullopt;
}

} // namespace

std::optional<nd::array> read_column_now(const std::shared_ptr<heimdall::column_view>& column, const column_rows& rows)
{
    auto* stored = dynamic_cast<morvenic::column_view*>(column.get());
    if (stored == nullptr) {
        if (const auto* group = dynamic_cast<const heimdall_common::impl::group_column*>(column.get())) {
            return group_runs_now(*group, rows);
        }
        return std::nullopt;
    }
    try {
        // A row counted from the end needs the length, which takes the
        // container's lock; the read itself checks rows against it.
        std::optional<std::int64_t> length;
        const auto position_of = [&](std::int64_t row) {
            if (row >= 0) {
                return static_cast<std::uint64_t>(row);
            }
            if (!length) {
                length = column->size();
            }
            return static_cast<std::uint64_t>(nd::normalize_index(row, *length));
        };
        std::vector<std::uint64_t> positions;
        if (const auto* row = std::get_if<std::int64_t>(&rows)) {
            const auto position = position_of(*row);
            if (auto now = stored->read_rows_now({&position, 1}, true)) {
                return now;
            }
            return read_cached_rows(*stored, {&position, 1}, true);
        }
        if (const auto* bounds = std::get_if<row_range_bounds>(&rows)) {
            const auto normalized = normalize_range(*bounds, column->size());
            const auto count = normalized.stop - normalized.start;
            if (count <= 0 || count > direct_read_rows) {
                return std::nullopt;
            }
            positions.resize(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i) {
                positions[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(normalized.start + i);
            }
        } else {
            const auto& listed = std::get<std::vector<std::int64_t>>(rows);
            if (listed.empty()) {
                // No rows read nothing: the queued read gives the empty array.
                return std::nullopt;
            }
            positions.reserve(listed.size());
            for (const auto row : listed) {
                positions.push_back(position_of(row));
            }
        }
        if (auto now = stored->read_rows_now(positions, false)) {
            return now;
        }
        if (std::holds_alternative<row_range_bounds>(rows)) {
            // A range of rows that one datafile holds is one read of its
            // reader, where a list of its rows would look each row up on
            // its own. Other ranges are read as their list of rows: the
            // list's read lays rows of datafiles stored in several dtypes
            // into one array.
            const auto first = static_cast<std::int64_t>(positions.front());
            const auto stop = first + static_cast<std::int64_t>(positions.size());
            if (auto read = stored->request_stretch_now(first, stop)) {
                return settled_or_waited(std::move(*read));
            }
        }
        return read_cached_rows(*stored, positions, false);
    } catch (const storage::reader_error&) {
        // A datafile shortened under its mapping: reported as a read of it.
        throw;
    } catch (...) {
        // An index out of range, or a column whose container is gone: the
        // general read raises it with its own text.
        return std::nullopt;
    }
}

async::promise<nd::array> request_column_bytes(std::shared_ptr<heimdall::column_view> column, column_rows rows)
{
    auto& c = *column;
    if (const auto* row = std::get_if<std::int64_t>(&rows)) {
        const auto index = nd::normalize_index(*row, c.size());
        return keep_alive(c.request_bytes(index, read_options()), std::move(column));
    }
    if (const auto* bounds = std::get_if<row_range_bounds>(&rows)) {
        const auto normalized = normalize_range(*bounds, c.size());
        return keep_alive(c.request_range_bytes(normalized.start, normalized.stop, read_options()), std::move(column));
    }
    auto mapping = list_mapping(std::move(std::get<std::vector<std::int64_t>>(rows)));
    return request_bytes_by_index(std::move(column), mapping);
}

async::promise<nd::array> read_range_values(const heimdall::row_range_view& range, std::string_view column)
{
    auto found = column_named(*range.view(), column);
    if (!found) {
        throw heimdall::column_does_not_exist(column);
    }
    return keep_alive(request_by_index(std::move(found), range.rows()), range.view());
}

async::promise<nd::array> read_range_bytes(const heimdall::row_range_view& range, std::string_view column)
{
    auto found = column_named(*range.view(), column);
    if (!found) {
        throw heimdall::column_does_not_exist(column);
    }
    return keep_alive(request_bytes_by_index(std::move(found), range.rows()), range.view());
}

async::promise<void> write_range_values(const heimdall::row_range& range, std::string column, nd::array value)
{
    const auto& rows = range.rows();
    if (!is_unit_slice(rows)) {
        throw heimdall::invalid_operation("Updating non-contiguous rows is not supported.");
    }
    auto dataset = range.dataset();
    auto update = dataset->update_rows(rows.slice_start(), rows.slice_stop(), std::move(column), std::move(value));
    return keep_alive(std::move(update), std::move(dataset));
}

std::string view_description_text(const heimdall::dataset_view& view)
{
    std::string names;
    bool first = true;
    for (const auto& column : view.column_views()) {
        if (!first) {
            names += ',';
        }
        first = false;
        names += column->name();
    }
    return fmt::format("Dataset(columns=({}), length={})", names, view.size());
}

std::string view_summary_text(const heimdall::dataset_view& view)
{
    return fmt::format("Dataset length: {}\nColumns:\n{}\n", view.size(),
                       base::format_aligned_pairs(column_pairs(view, true)));
}

std::string range_summary_text(const heimdall::row_range_view& range)
{
    const auto& view = *range.view();
    return fmt::format("{} rows of {} size dataset\nColumns:\n{}\n", range.size(), view.size(),
                       base::format_aligned_pairs(column_pairs(view, false)));
}

std::string column_text(const heimdall::column_view& column)
{
    return fmt::format("Column(name={}, length={})", column.name(), column.size());
}

std::string column_dtype_name(const heimdall::column_view& column)
{
    return type_dtype_name(column.type());
}

} // namespace morvenic_api_py::views
