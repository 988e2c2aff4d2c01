#pragma once

// Range reads of columns whose rows are fixed-shape numbers, straight into
// the numpy array that is handed to Python: the array is made once, before
// the read, and the datafile bytes are read into it with the interpreter lock
// released. Values, dtypes, shapes and errors are those of the general read
// and conversion, which every other column and every result that does not
// fit the array still takes.

#include <memory>
#include <optional>
#include <string_view>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/row.hpp"
#include "morvenic_api_py/views/value_conversion.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "nd/values/array.hpp"
#include "py_core/numpy_allocator.hpp"

namespace morvenic_api_py::views {

// A started range read and the numpy array it reads into.
struct column_scan {
    std::shared_ptr<py_core::numpy_allocator> allocator;
    async::promise<nd::array> read;
};

// Lock held. Starts the read of `bounds` (normalised against the column's
// length as any range read) into a numpy array when the column's rows are
// fixed-shape numbers and the range holds at least a mebibyte of them;
// nothing otherwise.
std::optional<column_scan> start_column_scan(const std::shared_ptr<heimdall::column_view>& column,
                                             row_range_bounds bounds);

// Lock held. The same for the values of column `name` over a row range
// whose rows are a trivial mapping or a slice of step 1, issued from the
// calling thread as every row-range read is; nothing for any other range or
// when the view has no such column (the general read raises then).
std::optional<column_scan> start_range_scan(const heimdall::row_range_view& range, std::string_view name);

// Lock held. Waits for the read with the lock released and hands back the
// numpy array; a result that does not fit it takes `convert`.
pybind11::object finish_column_scan(column_scan&& scan, const value_converter& convert);

// Lock held. The Python value of a finished read of a scan: the numpy array
// when the result fits it, else `convert`'s. Copies run with the lock
// released.
pybind11::object scanned_value(py_core::numpy_allocator& allocator, nd::array&& result, const value_converter& convert);

} // namespace morvenic_api_py::views
