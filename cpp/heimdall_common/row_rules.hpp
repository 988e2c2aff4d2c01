#pragma once

// The row rule of the column views and the normalising entry points through
// which the adapters ask their wrapped columns. Every adapter normalises the
// rows it is given against its own size on entry, so a caller may pass
// negative rows to any adapter directly.

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"

namespace heimdall_common {

// r when 0 <= r < n, r + n when -n <= r < 0; otherwise std::out_of_range
// "Index {} is out of range. Allowed range is from {} to {}." (r, -n, n - 1).
std::int64_t normalize_row(std::int64_t row, std::int64_t n);

// A row interval [start, end) with start <= end.
struct row_interval {
    std::int64_t start;
    std::int64_t end;
};

// Both ends normalised against n + 1 (n itself when n is the largest 64-bit
// value), then ordered.
row_interval normalize_interval(std::int64_t start, std::int64_t end, std::int64_t n);

// The normalising entry points: the rows are normalised against the
// column's size, then the column's own operation is called.
async::promise<nd::array> sample_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options);
async::promise<nd::array> range_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                   storage::fetch_options options);
async::promise<nd::array> shape_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options);
async::promise<nd::array> shapes_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                    storage::fetch_options options);
async::promise<nd::array> bytes_of(heimdall::column_view& column, std::int64_t row, storage::fetch_options options);
async::promise<nd::array> bytes_range_of(heimdall::column_view& column, std::int64_t start, std::int64_t end,
                                         storage::fetch_options options);

// The dtype of a column type: its element dtype, object when the type has no
// single dtype.
nd::dtype dtype_of(const morvenic_core::type& t);

// The null row of a dtype: the none kind without dimensions.
nd::array null_row(nd::dtype d);

// A promise already fulfilled with the value.
async::promise<nd::array> fulfilled(nd::array value);

// Per-row promises joined, in order, into one dynamic array of their values;
// no rows give a fulfilled promise of an empty dynamic array.
async::promise<nd::array> join_rows(std::vector<async::promise<nd::array>> rows);

// Rows of a column named by a selection: a step-1 slice or the trivial
// selection is one range read (values or bytes); any other selection is
// read row by row (each row normalised against the column's size) and
// joined in selection order.
async::promise<nd::array> request_by_index(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                           storage::fetch_options options);
async::promise<nd::array> request_bytes_by_index(heimdall::column_view& column, const icm::index_mapping_t<long>& rows,
                                                 storage::fetch_options options);

} // namespace heimdall_common
