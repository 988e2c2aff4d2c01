#pragma once

// The read-only record classes that operations hand to Python: the
// datafiles report of a dataset, the report of a datafile cleanup and the
// aggregated statistics of a column. None has a Python constructor.

#include <pybind11/pybind11.h>

#include "morvenic/container/datafiles_report.hpp"

namespace morvenic_api_py {

// `_InsertDatafileInfo`, `_UpdateDatafileInfo`, `_ColumnDatafilesInfo`.
void define_datafile_infos(pybind11::module_& module);
// `_CleanupReport`.
void define_reports(pybind11::module_& module);
// `ColumnStatistics`.
void define_column_statistics(pybind11::module_& module);

// A report as a dict from column name to `_ColumnDatafilesInfo`, each
// taking its record over.
pybind11::dict datafiles_report_to_python(morvenic::datafiles_report_map&& report);

} // namespace morvenic_api_py
