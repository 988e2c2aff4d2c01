/*
 * Registers pybind11 classes over C++ records and turns collections of records into Python
 * objects. The datafiles report travels by move: each column's record goes into a Python object of
 * its own, whose list properties then hand out references into that record. Other lists and
 * optional values are built afresh at each read, so a script that edits a returned list leaves the
 * record as it was. The define functions must run before a record of their type is cast, because
 * pybind11 refuses to cast an unregistered class. The functions here create Python objects or
 * serve such calls, so they run with the interpreter lock held.
 */
#include "morvenic_api_py/module/report_bindings.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "morvenic_api/cleanup/cleanup_report.hpp"
#include "morvenic_core/aggregated_statistics.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using insert_info = morvenic::column_datafiles_info::insert_datafile_info;
using update_info = morvenic::column_datafiles_info::update_datafile_info;
using statistics = morvenic_core::aggregated_column_statistics;

template <typename T>
py::list list_of(const icm::vector<T>& values)
{
    py::list out;
    for (const auto& value : values) {
        // Casting a const lvalue copies it, so the list does not depend on the vector afterwards.
        out.append(py::cast(value));
    }
    return out;
}

// The records stay inside their parent: each element refers to it and keeps
// it alive.
template <typename T>
py::list views_into(const icm::vector<T>& records, const py::handle parent)
{
    py::list out;
    for (const auto& record : records) {
        // The element object points into the vector's own storage. Code that adds or removes
        // records while Python holds such a view could reallocate that storage and leave the view
        // dangling; the classes below offer no way to do so.
        out.append(py::cast(&record, py::return_value_policy::reference_internal, parent));
    }
    return out;
}

// General notation, six significant digits, no trailing zeros.
std::string general_text(double value)
{
    // The longest finite results, such as "-1.23457e-308", take 13 characters, so 32 bytes always
    // hold the text and `n` is the length really written.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%g", value);
    // A negative `n` reports a formatting error and gives an empty string instead of a huge length
    // after the cast to an unsigned type.
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

// Optional parts appear only when present, and the closing parenthesis comes with the last field,
// so a new field must go before it. With null_frac 0.25, n_distinct 1234567 and only a minimum of
// 3, the text holds "null_frac=0.25", "n_distinct=1.23457e+06" and "min_value=3", but no
// max_value.
std::string statistics_repr(const statistics& s)
{
    std::string out =
        fmt::format("ColumnStatistics(column_name='{}', null_frac={}, avg_width={}, n_distinct={}, "
                    "total_rows={}",
                    s.column_name, general_text(s.null_frac), s.avg_width, general_text(s.n_distinct), s.total_rows);
    if (s.min_value) {
        out += ", min_value=" + general_text(*s.min_value);
    }
    if (s.max_value) {
        out += ", max_value=" + general_text(*s.max_value);
    }
    if (!s.most_common_vals.empty()) {
        // Only the number of common values is shown, which keeps the text short however many there
        // are.
        out += fmt::format(", mcv_count={}", s.most_common_vals.size());
    }
    out += fmt::format(", has_statistics={})", s.has_statistics ? "True" : "False");
    return out;
}

py::object optional_float(const std::optional<double>& value)
{
    // Both branches are wrapped in `py::object` because the conditional operator needs one common
    // type, and `float_` and `none` do not convert to each other.
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

py::list most_common_values(const statistics& s)
{
    py::list out;
    for (const auto& value : s.most_common_vals) {
        // The visitor casts whichever alternative the variant holds, so each item gets the Python
        // type that matches its own C++ type. The order is that of the stored values.
        out.append(std::visit([](const auto& v) { return py::cast(v); }, value));
    }
    return out;
}

} // namespace

void define_datafile_infos(py::module_& module)
{
    py::class_<insert_info>(module, "_InsertDatafileInfo")
        .def_property_readonly("filename", [](const insert_info& self) { return self.filename; })
        .def_property_readonly("offset_start", [](const insert_info& self) { return self.offset_start; })
        .def_property_readonly("offset_end", [](const insert_info& self) { return self.offset_end; })
        .def("__str__", [](const insert_info& self) {
            // This text is put together by hand, so a field added to the class does not show up
            // here by itself.
            return fmt::format("InsertDatafileInfo(filename='{}', offset_start={}, offset_end={})", self.filename,
                               self.offset_start, self.offset_end);
        });
    py::class_<update_info>(module, "_UpdateDatafileInfo")
        .def_property_readonly("filename", [](const update_info& self) { return self.filename; })
        .def_property_readonly("offsets", [](const update_info& self) { return list_of(self.offsets); })
        .def("__str__", [](const update_info& self) {
            // Gives the number of offsets rather than the offsets, which could be many.
            return fmt::format("UpdateDatafileInfo(filename='{}', offsets={} items)", self.filename,
                               self.offsets.size());
        });
    py::class_<morvenic::column_datafiles_info>(module, "_ColumnDatafilesInfo")
        .def_property_readonly("insert_datafiles",
                               [](const py::object& self) {
                                   // The getter takes the Python object instead of a C++ reference
                                   // because `views_into` needs the handle of the owner to tie
                                   // each element's lifetime to it.
                                   return views_into(
                                       self.cast<const morvenic::column_datafiles_info&>().insert_datafiles, self);
                               })
        .def_property_readonly("update_datafiles",
                               [](const py::object& self) {
                                   return views_into(
                                       self.cast<const morvenic::column_datafiles_info&>().update_datafiles, self);
                               })
        .def("__str__", [](const morvenic::column_datafiles_info& self) {
            return fmt::format("ColumnDatafilesInfo(insert_datafiles={}, update_datafiles={})",
                               self.insert_datafiles.size(), self.update_datafiles.size());
        });
}

void define_reports(py::module_& module)
{
    using report = morvenic_api::cleanup_report;
    // `sample_orphans` goes through `list_of` because it is a vector to be shown as a Python list;
    // the other fields are exposed directly. `__str__` shares its text with the C++ side.
    py::class_<report>(module, "_CleanupReport")
        .def_readonly("live_datafiles", &report::live_datafiles)
        .def_readonly("live_log_dirs", &report::live_log_dirs)
        .def_readonly("total_objects", &report::total_objects)
        .def_readonly("orphan_count", &report::orphan_count)
        .def_readonly("orphan_bytes", &report::orphan_bytes)
        .def_readonly("skipped_recent_count", &report::skipped_recent_count)
        .def_readonly("skipped_recent_bytes", &report::skipped_recent_bytes)
        .def_readonly("deleted_count", &report::deleted_count)
        .def_readonly("deleted_bytes", &report::deleted_bytes)
        .def_readonly("delete_failures", &report::delete_failures)
        .def_property_readonly("sample_orphans", [](const report& self) { return list_of(self.sample_orphans); })
        .def_readonly("was_dry_run", &report::was_dry_run)
        .def("__str__", &morvenic_api::cleanup_report_text);
}

void define_column_statistics(py::module_& module)
{
    // `has_numeric_stats` needs both bounds, while the repr prints each bound on its own: a record
    // with only a minimum shows it there, yet answers False here. `has_mcv` looks at the values
    // alone, not at the frequencies.
    py::class_<statistics>(module, "ColumnStatistics")
        .def_readonly("column_name", &statistics::column_name, "Name of the column")
        .def_readonly("null_frac", &statistics::null_frac, "Fraction of null values (0.0 to 1.0)")
        .def_readonly("avg_width", &statistics::avg_width, "Average width in bytes per value")
        .def_readonly("n_distinct", &statistics::n_distinct,
                      "Number of distinct values (positive: count, negative: fraction)")
        .def_readonly("total_rows", &statistics::total_rows, "Total number of rows in the column")
        .def_readonly("has_statistics", &statistics::has_statistics, "Whether statistics are available for this column")
        .def_property_readonly(
            "min_value", [](const statistics& self) { return optional_float(self.min_value); },
            "Minimum value (for numeric columns only)")
        .def_property_readonly(
            "max_value", [](const statistics& self) { return optional_float(self.max_value); },
            "Maximum value (for numeric columns only)")
        .def_property_readonly("most_common_vals", &most_common_values, "List of most common values")
        .def_property_readonly(
            "most_common_freqs",
            [](const statistics& self) {
                py::list out;
                for (const auto f : self.most_common_freqs) {
                    // Frequencies become Python floats in stored order, independent of the list of
                    // values.
                    out.append(py::float_(f));
                }
                return out;
            },
            "Frequencies of most common values (0.0 to 1.0)")
        .def(
            "has_numeric_stats",
            [](const statistics& self) { return self.min_value.has_value() && self.max_value.has_value(); },
            "Check if this column has numeric min/max statistics")
        .def(
            "has_mcv", [](const statistics& self) { return !self.most_common_vals.empty(); },
            "Check if this column has most common values statistics")
        .def("__repr__", &statistics_repr);
}

py::dict datafiles_report_to_python(morvenic::datafiles_report_map&& report)
{
    py::dict out;
    for (auto& [name, info] : report) {
        // The loop binds by non-const reference so that the move takes effect; a const binding
        // would silently copy every record. Afterwards the caller's map still has its keys, but
        // its records are moved from.
        out[py::str(name)] = py::cast(std::move(info));
    }
    return out;
}

} // namespace morvenic_api_py
