/*
 * Holds the shared rules for reading rows from a column: row numbers and ranges are normalized
 * against the column's size before a request is made. The single reads and range reads apply this
 * and forward to the matching column method. The two selection reads go through read_selection,
 * which turns a contiguous selection into one range request and everything else into one request
 * per row, put together by join_rows.
 */
#include "heimdall_common/row_rules.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "async/when_all.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"

namespace heimdall_common {

using async::targets::here;

std::int64_t normalize_row(std::int64_t row, std::int64_t n)
{
    return nd::normalize_index(row, n);
}

row_interval normalize_interval(std::int64_t start, std::int64_t end, std::int64_t n)
{
    // An end may lie one past the last row, so the limit is n + 1: with 10 rows, 10 is still a
    // valid bound. The largest int64 is left alone because adding 1 would overflow.
    const std::int64_t bound = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
    const std::int64_t a = nd::normalize_index(start, bound);
    const std::int64_t b = nd::normalize_index(end, bound);
    // Bounds given in reverse are swapped, not refused: 8 and 3 give the rows from 3 up to 8.
    return {std::min(a, b), std::max(a, b)};
}

async::promise<nd::array> sample_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options)
{
    return column.request_sample(normalize_row(row, column.size()), options);
}

async::promise<nd::array> range_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                   storage::fetch_options options)
{
    const auto rows = normalize_interval(start, end, column.size());
    // No allocator is offered to the column, hence the null last argument.
    return column.request_range(rows.start, rows.end, options, nullptr);
}

async::promise<nd::array> shape_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options)
{
    return column.request_sample_shape(normalize_row(row, column.size()), options);
}

async::promise<nd::array> shapes_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                    storage::fetch_options options)
{
    const auto rows = normalize_interval(start, end, column.size());
    return column.request_range_shape(rows.start, rows.end, options);
}

async::promise<nd::array> bytes_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options)
{
    return column.request_bytes(normalize_row(row, column.size()), options);
}

async::promise<nd::array> bytes_range_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                         storage::fetch_options options)
{
    const auto rows = normalize_interval(start, end, column.size());
    return column.request_range_bytes(rows.start, rows.end, options);
}

nd::dtype dtype_of(const morvenic_core::type& t)
{
    return t.element_type().dtype();
}

nd::array null_row(nd::dtype d)
{
    // Rank 0 whatever the column's shape, since only the dtype is known here.
    return nd::impl::make_none_array(0, d);
}

async::promise<nd::array> fulfilled(nd::array value)
{
    return async::make_fulfilled_promise(std::move(value));
}

async::promise<nd::array> join_rows(std::vector<async::promise<nd::array>> rows)
{
    // No rows give an empty dynamic array at once, with nothing to wait for.
    if (rows.empty()) {
        return fulfilled(nd::impl::make_dynamic_array(icm::vector<nd::array>{}));
    }
    return async::when_all(std::move(rows))
        .then(
            [](std::vector<nd::array> values) {
                // The move iterators hand the arrays over instead of copying each one into the new
                // list.
                icm::vector<nd::array> list(std::make_move_iterator(values.begin()),
                                            std::make_move_iterator(values.end()));
                return nd::impl::make_dynamic_array(std::move(list));
            },
            here());
}

namespace {

// The one range a selection reads as a block, when it is such a selection.
bool as_block(const icm::index_mapping_t<long>& rows, row_interval& out)
{
    using mapping = icm::index_mapping_t<long>;
    if (rows.kind() == mapping::trivial_kind) {
        out = {0, rows.trivial_size()};
        return true;
    }
    if (rows.kind() == mapping::slice_kind && rows.slice_step() == 1) {
        // A stop before the start must give no rows: 7 and 3 become 7 and 7. Passed on as they
        // are, normalize_interval would swap them and read rows 3 to 7.
        out = {rows.slice_start(), std::max(rows.slice_start(), rows.slice_stop())};
        return true;
    }
    // A slice with another step, or any other kind of mapping, is read row by row; out is left
    // untouched.
    return false;
}

template <typename Block, typename Row>
async::promise<nd::array> read_selection(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                         Block&& block, Row&& row)
{
    const std::int64_t n = column.size();
    row_interval interval{};
    // A block comes back as the column's own range result, without the dynamic array that
    // join_rows builds.
    if (as_block(rows, interval)) {
        return block(interval);
    }
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(rows.size());
    for (const long r : rows) {
        // The row callback gets a normalized row, while the block callback leaves that to the
        // range functions. Requests follow the selection's order, and a row listed twice is
        // requested twice.
        reads.push_back(row(normalize_row(r, n)));
    }
    return join_rows(std::move(reads));
}

} // namespace

async::promise<nd::array> request_by_index(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                           storage::fetch_options options)
{
    // The lambdas may capture by reference because read_selection calls them before it returns and
    // does not store them in the promise.
    return read_selection(
        column, rows, [&](row_interval i) { return range_of(column, i.start, i.end, options); },
        [&](std::int64_t r) { return column.request_sample(r, options); });
}

async::promise<nd::array> request_bytes_by_index(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                                 storage::fetch_options options)
{
    // Same split as request_by_index, but both paths ask for the rows' bytes instead of their
    // samples.
    return read_selection(
        column, rows, [&](row_interval i) { return bytes_range_of(column, i.start, i.end, options); },
        [&](std::int64_t r) { return column.request_bytes(r, options); });
}

} // namespace heimdall_common
