#pragma once

// Python index arguments of column reads and writes, turned into the rows a
// column request asks for. Run with the interpreter lock held.

#include <cstdint>
#include <variant>

#include <pybind11/pybind11.h>

#include "morvenic_api_py/views/view_reads.hpp"

namespace morvenic_api_py::views {

// The index of a read: int, slice, list or tuple, tried in that order.
using read_index = std::variant<std::int64_t, pybind11::slice, pybind11::list, pybind11::tuple>;
// The index of a write: int or slice.
using write_index = std::variant<std::int64_t, pybind11::slice>;

// The rows of a read of a column of `length` rows: an int as one row (checked
// when read); a slice by Python's slice rules, a step-1 slice as one range
// (empty when its start is not before its stop), any other step as the list
// of the rows it denotes; a list or tuple as its items cast to integers, in
// order (each checked when read).
column_rows rows_of_read_index(const read_index& index, std::int64_t length);

// A slice adjusted to `length` rows by Python's rules: start, stop, step.
struct adjusted_slice {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t step = 1;
    std::int64_t count = 0;
};
adjusted_slice adjust_slice(const pybind11::slice& slice, std::int64_t length);

} // namespace morvenic_api_py::views
