#pragma once

// The native reads and writes behind the row, range and column classes.
// Nothing here touches Python: these run with the interpreter lock released
// (or on the main-queue thread) and hand back promises.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/row.hpp"
#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"

namespace morvenic_api_py::views {

// Every read the bindings issue is the most urgent one.
inline constexpr std::int32_t read_priority = std::numeric_limits<std::int32_t>::max();
storage::fetch_options read_options() noexcept;

// The first column whose name equals `name` byte for byte; null when none.
std::shared_ptr<heimdall::column_view> column_named(const heimdall::dataset_view& view, std::string_view name);

// Rows of one column, as a column read asks for them: one row (not yet
// checked against the length), a half-open range (bounds normalised against
// length + 1, smaller first, when read), or an ordered list of rows (each
// checked when read; repeats kept).
struct row_range_bounds {
    std::int64_t start = 0;
    std::int64_t stop = 0;
};
using column_rows = std::variant<std::int64_t, row_range_bounds, std::vector<std::int64_t>>;

// Both range ends normalised against length + 1 and put in increasing order;
// an end outside -(length + 1) .. length raises the out-of-range error.
row_range_bounds normalize_range(row_range_bounds bounds, std::int64_t length);

// --- single rows; the column lookup and the request run on the main queue.
// A missing column fails the promise with heimdall::column_does_not_exist, a
// row outside the column's length with std::out_of_range.
async::promise<nd::array> read_row_value(heimdall::row_view row, std::string column);
async::promise<nd::array> read_row_bytes(heimdall::row_view row, std::string column);
// The dataset's update of one column at the row, started on the main queue.
async::promise<void> write_row_value(heimdall::row row, std::string column, nd::array value);

// --- rows of one column, issued from the calling thread.
// Values of the selected rows in selection order, as one array: a single
// index as one row request, all rows or a step-1 slice as one range request,
// anything else one request per row (each checked against the length)
// joined in order.
async::promise<nd::array> request_by_index(std::shared_ptr<heimdall::column_view> column,
                                           const icm::index_mapping_t<long>& rows);
// The same for stored bytes (a single index is read as a list of one).
async::promise<nd::array> request_bytes_by_index(std::shared_ptr<heimdall::column_view> column,
                                                 const icm::index_mapping_t<long>& rows);
// Values of a column read, run on the main queue.
async::promise<nd::array> request_column_values(std::shared_ptr<heimdall::column_view> column, column_rows rows);
// The same read issued on the calling thread, for a caller that waits for
// it there (the interpreter lock released): rows a column serves at once
// then cost no hop to the main queue and back. A selection the column
// refuses fails the promise, as it fails the queued read.
async::promise<nd::array> request_column_values_here(std::shared_ptr<heimdall::column_view> column, column_rows rows);
// The values of a column read served at once on the calling thread (the
// interpreter lock released), without the main queue or a storage worker:
// one row, a range of at most `direct_read_rows` rows or a non-empty list,
// when the column is a stored column of this system whose rows are all
// stored rows of local datafiles kept uncompressed at a fixed stride, or a
// grouping's key column that makes a range or a list of its groups from its
// keys.
// Nothing otherwise, also for a row out of range or a read that fails:
// `request_column_values` then gives the value or the error.
inline constexpr std::int64_t direct_read_rows = 65536;
std::optional<nd::array> read_column_now(const std::shared_ptr<heimdall::column_view>& column, const column_rows& rows);
// Stored bytes of a column read, issued from the calling thread.
async::promise<nd::array> request_column_bytes(std::shared_ptr<heimdall::column_view> column, column_rows rows);

// --- row ranges. A missing column throws heimdall::column_does_not_exist
// from the call.
async::promise<nd::array> read_range_values(const heimdall::row_range_view& range, std::string_view column);
// Stored bytes of the selected rows, read like a single row's bytes (the
// encoded sample of an image column, not its decoded pixels).
async::promise<nd::array> read_range_bytes(const heimdall::row_range_view& range, std::string_view column);
// Throws heimdall::invalid_operation "Updating non-contiguous rows is not
// supported." unless the selection is a slice of step 1.
async::promise<void> write_range_values(const heimdall::row_range& range, std::string column, nd::array value);

// --- texts
// "Dataset(columns=(a,b), length=7)".
std::string view_description_text(const heimdall::dataset_view& view);
// "Dataset length: {}\nColumns:\n" + aligned (name, type text) pairs + "\n".
std::string view_summary_text(const heimdall::dataset_view& view);
// "{} rows of {} size dataset\nColumns:\n" + aligned pairs + "\n".
std::string range_summary_text(const heimdall::row_range_view& range);
// "Column(name={}, length={})".
std::string column_text(const heimdall::column_view& column);
// The name of the dtype a column reads as: the element dtype, str for text,
// object for dictionaries and structures, the inner type's for nullables.
std::string column_dtype_name(const heimdall::column_view& column);

} // namespace morvenic_api_py::views
