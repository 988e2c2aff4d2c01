#pragma once

// Row and column access of dataset views from Python, shared by the
// `DatasetView`, `ReadOnlyDataset` and `Dataset` bindings. Every function
// here is called with the interpreter lock held and keeps it: nothing waits.
//
// Keys of `ds[key]`:
//   int               -> one row, negative positions counted from the end;
//                        outside -len .. len-1 raises IndexError
//                        "Index {} is out of range. Allowed range is from {} to {}."
//   slice             -> the rows the Python slice denotes (negative steps too)
//   list / tuple      -> the listed rows in order, repeats kept; every item is
//                        normalised and bounds-checked like an int key
//   str               -> the column of that exact name; ColumnDoesNotExistError
//                        "Column '{}' does not exist" otherwise
// Anything else raises TypeError.

#include <cstdint>
#include <memory>
#include <string_view>

#include <pybind11/pybind11.h>

#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/dataset.hpp"
#include "heimdall/dataset_view.hpp"
#include "heimdall/row.hpp"
#include "icm/index_mapping.hpp"

namespace morvenic_api_py {

// `view[key]` of a read-only view: `RowView`, `RowRangeView` or `ColumnView`.
pybind11::object view_getitem(std::shared_ptr<heimdall::dataset_view> view, pybind11::handle key);

// `dataset[key]` of a writable dataset: `Row`, `RowRange` or `Column`.
pybind11::object dataset_getitem(std::shared_ptr<heimdall::dataset> dataset, pybind11::handle key);

// `iter(view)`: one `RowView` per row, positions 0 .. len-1. `owner` (the
// Python object iterated) is kept alive by the iterator.
pybind11::iterator view_iter(std::shared_ptr<heimdall::dataset_view> view, pybind11::handle owner);

// `iter(dataset)`: one `Row` per row.
pybind11::iterator dataset_iter(std::shared_ptr<heimdall::dataset> dataset, pybind11::handle owner);

// The building blocks of the above, for bindings that need one piece.

// A position p of a view of `length` rows: p when 0 <= p < length, p + length
// when -length <= p < 0; otherwise std::out_of_range (Python IndexError) with
// the message above.
std::int64_t check_row_position(std::int64_t position, std::int64_t length);

// The row selection of a slice, list or tuple key over `length` rows. List
// and tuple items are cast to signed 64-bit integers (a non-integer raises the
// binding library's cast error) and checked by check_row_position. Raises
// TypeError for keys of other types.
icm::index_mapping_t<long> row_selection(std::int64_t length, pybind11::handle key);

// The column of that exact name (byte for byte), as a shared owner. Raises
// heimdall::column_does_not_exist ("Column '{}' does not exist") when there
// is none.
std::shared_ptr<heimdall::column_view> find_column(const heimdall::dataset_view& view, std::string_view name);
std::shared_ptr<heimdall::column> find_writable_column(const heimdall::dataset& dataset, std::string_view name);

} // namespace morvenic_api_py
