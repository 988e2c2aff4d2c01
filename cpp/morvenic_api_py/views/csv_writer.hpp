#pragma once

// `DatasetView.to_csv`: the view's rows as CSV text written to a Python
// stream through its `write` method.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"

namespace morvenic_api_py::views {

// Why a column cannot be written as CSV ("sequence/list column", "type=image",
// "fixed-size array (shape=(3))", ...), or nothing when it can.
std::optional<std::string> csv_refusal(const heimdall::column_view& column);

// The columns that can be written, in column order. A refused column raises
// ValueError naming it and its reason unless `drop_unsupported_columns`,
// which leaves it out.
std::vector<std::shared_ptr<heimdall::column_view>> csv_columns(const heimdall::dataset_view& view,
                                                                bool drop_unsupported_columns);

// Writes a header line of the column names, then one line per row (as many
// as the shortest column has), each ended by a line feed; a float is the
// shortest text that reads back as the same value of its column's dtype. A
// text holding a comma, a double quote, a line feed or a carriage return is
// quoted (its double quotes doubled), and so is the empty field of a
// one-column row, so that every row reads back as written. A
// binary stream is refused with TypeError before anything is written. Called with the interpreter lock held; it is
// released while each batch of rows is read and taken back to format and
// write the batch, so the stream is only called with the lock held.
void write_csv(const std::vector<std::shared_ptr<heimdall::column_view>>& columns, pybind11::handle stream);

} // namespace morvenic_api_py::views
