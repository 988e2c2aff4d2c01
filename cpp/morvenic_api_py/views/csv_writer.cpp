#include "morvenic_api_py/views/csv_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/f16.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/values/dtype.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py::views {

namespace {

constexpr std::int64_t csv_batch_rows = 1024;

constexpr const char* not_a_text_stream =
    "to_csv writes text: pass a stream that takes str, such as a file opened with open(path, 'w', newline=''), "
    "not a binary stream";

std::optional<std::string> generic_refusal(const morvenic_core::generic_type& generic)
{
    const auto& element = generic.element_type;
    if (element.shape().size() >= 1) {
        return "fixed-size array (shape=" + element.shape().to_string() + ")";
    }
    if (element.is_struct() || element.dtype() == nd::dtype::object) {
        return std::string("dtype=object (JSON)");
    }
    if (element.dtype() == nd::dtype::bytes) {
        return std::string("dtype=byte (BLOB)");
    }
    if (element.dtype() == nd::dtype::int128) {
        // No CSV form is defined for 128-bit integers; refusing the column up
        // front keeps a half-written stream from ever reaching the caller.
        return std::string("dtype=int128");
    }
    if (element.dtype() == nd::dtype::unknown) {
        return std::string("dtype=unknown");
    }
    return std::nullopt;
}

// A carriage return is quoted as a line feed is: readers end a line at
// either.
void append_text_field(std::string& line, std::string_view text)
{
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

// The shortest text that reads back as the same value of the column's
// dtype; NaN as "nan" or "-nan", infinities as "inf" and "-inf".
template <typename F>
void append_float(std::string& line, F value)
{
    char text[64];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    line.append(text, written.ptr);
}

// A half-width float (float16, bfloat16), given as the float it widens to:
// the fewest significant digits whose float reads back to the same bits of
// that width, written in that float's shortest form.
template <typename Narrow>
void append_narrow_float(std::string& line, float value)
{
    if (!std::isfinite(value)) {
        append_float(line, value);
        return;
    }
    char text[64];
    for (int digits = 1; digits < 9; ++digits) {
        const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, digits);
        float back = 0;
        std::from_chars(text, written.ptr, back);
        if (Narrow(back).bits() == Narrow(value).bits()) {
            append_float(line, back);
            return;
        }
    }
    append_float(line, value);
}

void append_field(std::string& line, const nd::array& value)
{
    if (value.is_null() || value.is_null_value()) {
        return;
    }
    switch (value.dtype()) {
    case nd::dtype::boolean: line += value.value<bool>(0) ? "true" : "false"; return;
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: line += fmt::format("{}", value.value<std::uint64_t>(0)); return;
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: line += fmt::format("{}", value.value<std::int64_t>(0)); return;
    case nd::dtype::float32: append_float(line, value.value<float>(0)); return;
    case nd::dtype::float16: append_narrow_float<base::half>(line, value.value<float>(0)); return;
    case nd::dtype::bfloat16: append_narrow_float<base::bfloat16>(line, value.value<float>(0)); return;
    case nd::dtype::float64: append_float(line, value.value<double>(0)); return;
    case nd::dtype::str: {
        const auto bytes = value.data();
        append_text_field(line, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
    }
    case nd::dtype::int128: throw std::runtime_error("Unsupported type for CSV serialization");
    default:
        // object, bytes and unknown: the element read raises the array error.
        (void)value.value<double>(0);
        throw std::runtime_error("Unsupported type for CSV serialization");
    }
}

// Rows [start, stop) of every column, read together with the lock released.
std::vector<nd::array> read_batch(const std::vector<std::shared_ptr<heimdall::column_view>>& columns,
                                  std::int64_t start, std::int64_t stop)
{
    return py_core::with_lock_released([&] {
        std::vector<async::promise<nd::array>> reads;
        reads.reserve(columns.size());
        for (const auto& column : columns) {
            reads.push_back(column->request_range(start, stop, read_options(), nullptr));
        }
        return py_core::wait_blocking(async::when_all(std::move(reads)));
    });
}

void write_batch(const std::vector<nd::array>& batch, std::int64_t rows, const py::object& write)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        std::string line;
        for (std::size_t c = 0; c < batch.size(); ++c) {
            if (c > 0) {
                line += ',';
            }
            append_field(line, batch[c][static_cast<std::uint64_t>(r)]);
        }
        // The one empty field of a one-column row as an empty line would
        // read back as no row at all.
        if (batch.size() == 1 && line.empty()) {
            line = "\"\"";
        }
        line += '\n';
        write(py::str(line));
    }
}

} // namespace

std::optional<std::string> csv_refusal(const heimdall::column_view& column)
{
    if (column.is_sequence()) {
        return std::string("sequence/list column");
    }
    const auto type = column.type();
    switch (type.kind()) {
    case morvenic_core::type_kind::text: return std::nullopt;
    case morvenic_core::type_kind::generic: return generic_refusal(*type.get_if<morvenic_core::generic_type>());
    default: return "type=" + std::string(morvenic_core::kind_name(type.kind()));
    }
}

std::vector<std::shared_ptr<heimdall::column_view>> csv_columns(const heimdall::dataset_view& view,
                                                                bool drop_unsupported_columns)
{
    std::vector<std::shared_ptr<heimdall::column_view>> admitted;
    for (auto& column : view.column_views()) {
        if (const auto reason = csv_refusal(*column)) {
            if (!drop_unsupported_columns) {
                throw py::value_error("Column '" + column->name() + "' cannot be serialized to CSV (" + *reason +
                                      "). Pass drop_unsupported_columns=True to skip it, or restrict the view to "
                                      "CSV-compatible columns (e.g. via a query that selects scalar columns).");
            }
            continue;
        }
        admitted.push_back(std::move(column));
    }
    return admitted;
}

void write_csv(const std::vector<std::shared_ptr<heimdall::column_view>>& columns, py::handle stream)
{
    const py::module_ io = py::module_::import("io");
    if (py::isinstance(stream, io.attr("RawIOBase")) || py::isinstance(stream, io.attr("BufferedIOBase"))) {
        throw py::type_error(not_a_text_stream);
    }
    const py::object write = stream.attr("write");
    std::string header;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) {
            header += ',';
        }
        // Names are quoted like fields: a name with a comma would otherwise
        // shift every column after it.
        append_text_field(header, columns[c]->name());
    }
    header += '\n';
    try {
        write(py::str(header));
    } catch (py::error_already_set& error) {
        // A stream of bytes that is no io class refuses the first text.
        if (error.matches(PyExc_TypeError)) {
            throw py::type_error(not_a_text_stream);
        }
        throw;
    }
    if (columns.empty()) {
        return;
    }
    std::int64_t rows = columns.front()->size();
    for (const auto& column : columns) {
        rows = std::min(rows, column->size());
    }
    for (std::int64_t start = 0; start < rows; start += csv_batch_rows) {
        const auto stop = std::min(rows, start + csv_batch_rows);
        write_batch(read_batch(columns, start, stop), stop - start, write);
    }
}

} // namespace morvenic_api_py::views
