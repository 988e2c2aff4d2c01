// The maintenance members of `Dataset` that reclaim storage. A warning that
// the call deletes goes through Python's warnings machinery with the lock
// held before anything starts, so a filter that turns it into an error stops
// the call; the operation then runs and is waited for with the lock
// released, and the report is converted once the lock is back.

#include "morvenic_api_py/dataset/dataset_maintenance_binding.hpp"

#include <cstdint>
#include <utility>

#include "morvenic_api/cleanup/cleanup_report.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

constexpr const char* cleanup_warning =
    "WARNING: cleanup_datafiles is a dangerous internal operation that permanently deletes storage objects.\n"
    "  - It removes datafiles and commit-log dirs left orphaned by prior rebuild/compaction\n"
    "  - Objects newer than min_age_seconds are protected (safety window vs in-flight writers)\n"
    "  - Deletion is irreversible; run once with dry_run=True and inspect the report first\n"
    "Proceeding with deletion...";

constexpr const char* cleanup_doc =
    "Reclaim orphaned storage objects left by prior _rebuild/compaction (garbage collection). Dangerous internal "
    "operation. Defaults to a dry run (report only). Returns a _CleanupReport. Set dry_run=False to delete; only "
    "objects older than min_age_seconds are removed.";

void warn(const char* text)
{
    py::module_::import("warnings").attr("warn")(py::str(text));
}

morvenic_api::cleanup_report cleanup(const dataset_impl::dataset_ptr& ds, bool dry_run, std::int64_t min_age_seconds,
                                     std::int64_t sample_limit, bool force)
{
    if (!dry_run) {
        warn(cleanup_warning);
    }
    const morvenic_api::cleanup_options options{dry_run, min_age_seconds, sample_limit, force};
    return py_core::with_lock_released([&] { return py_core::wait_blocking(ds->cleanup_datafiles(options)); });
}

} // namespace

void define_dataset_maintenance(py::module_& module)
{
    auto cls = py::reinterpret_borrow<dataset_impl::dataset_class>(module.attr("Dataset"));
    cls.def("_cleanup_datafiles", &cleanup, py::arg("dry_run") = true, py::arg("min_age_seconds") = 86400,
            py::arg("sample_limit") = 50, py::arg("force") = false, cleanup_doc);
    // The storage reader and writer the branch's container shares; every
    // access hands out the same native objects.
    cls.def_property_readonly("_reader",
                              [](const dataset_impl::dataset_ptr& ds) { return ds->container()->dataset_reader(); });
    cls.def_property_readonly("_writer",
                              [](const dataset_impl::dataset_ptr& ds) { return ds->container()->dataset_writer(); });
}

} // namespace morvenic_api_py
