// Commit-file garbage collection from Python. Each member waits for its
// operation with the interpreter lock released; the arming warning goes
// through Python's warnings machinery with the lock held before anything
// starts, so a filter that turns it into an error stops the call.

#include "morvenic_api_py/dataset/dataset_gc_binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "morvenic_api/cleanup/gc.hpp"
#include "morvenic_api/cleanup/gc_report.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using morvenic_api::gc_options;
using morvenic_api::gc_report;

// A complete Python warning text. Ignoring it with a filter hides the message only: warn() then
// returns normally and arming goes ahead.
constexpr const char* arm_warning = "WARNING: arming commit-file GC writes a gcArmed op into the branch log.\n"
                                    "  - Every binary that predates commit-file GC will HARD-FAIL to open this branch\n"
                                    "  - That is the fence, and it is intentional; it is also effectively one-way\n"
                                    "  - Arm nothing until a shadow soak shows zero reads below the computed floor\n"
                                    "Proceeding with arming...";

constexpr const char* candidates_doc =
    "Compute the commit-file GC deletability floor for a branch and return a _GCReport. READ-ONLY: never deletes, "
    "whatever MORVENIC_GC says. Shadow mode \u2014 run it in prod and diff report.candidates against read traffic "
    "before arming anything.";

constexpr const char* arm_doc =
    "Arm a branch for commit-file GC (writes the gcArmed fence op). Dangerous: old binaries can no longer open the "
    "branch. Idempotent.";

// The storage layer cannot tell a bucket's versioning state, so the
// collection does not wait for it: every candidate is copied to the trash
// folder before anything is removed, and the docstring says so.
constexpr const char* collect_doc =
    "Collect the commit-file GC floor. Deletes ONLY when MORVENIC_GC=collect, dry_run=False and the branch is "
    "armed; otherwise it degrades to a shadow run and the returned _GCReport says why. The bucket's versioning "
    "state is not checked: every candidate is first copied to _morvenic_gc_trash, and nothing is removed unless "
    "every copy succeeded.";

// Starts the computation, then waits for it. The report travels back as a plain C++ value and
// becomes a Python `_GCReport` only after this function has returned, with the lock held again.
gc_report candidates(const dataset_impl::dataset_ptr& ds, std::optional<std::string> branch,
                     std::int32_t min_compaction_level, std::int64_t grace_seconds, std::int64_t retro_window)
{
    // The values are matched by position: level, grace, retro window, dry run. The last is fixed
    // to true here, so no Python argument can turn this call into a deleting one.
    // `_gc_candidates("main", retro_window=5)` gives {1, 86400, 5, true}.
    const gc_options options{min_compaction_level, grace_seconds, retro_window, true};
    auto pending = morvenic_api::gc_candidates(ds, std::move(branch), options);
    // The lambda captures by reference and moves `pending` out, which is fine because it runs
    // before this frame ends. `pending` must not be used afterwards.
    return py_core::with_lock_released([&] { return py_core::wait_blocking(std::move(pending)); });
}

// Returns nothing, so Python gets None and not a report. A caller who wants the figures asks
// `_gc_candidates` for them.
void arm(const dataset_impl::dataset_ptr& ds, std::optional<std::string> branch, std::int32_t min_compaction_level,
         std::int64_t grace_seconds)
{
    // Must stay ahead of gc_arm: when a filter raises, the exception leaves from here and the
    // fence op has not been requested.
    py::module_::import("warnings").attr("warn")(py::str(arm_warning));
    // `_gc_arm` takes no retro_window argument, so that position is filled with 0, the same value
    // the other two members use by default.
    const gc_options options{min_compaction_level, grace_seconds, 0, true};
    auto pending = morvenic_api::gc_arm(ds, std::move(branch), options);
    py_core::with_lock_released([&] { py_core::wait_blocking(std::move(pending)); });
}

// The one member that hands the caller's `dry_run` on. It issues no Python warning, so the default
// of true is what keeps a bare `_gc_collect()` to a report.
gc_report collect(const dataset_impl::dataset_ptr& ds, std::optional<std::string> branch, bool dry_run,
                  std::int32_t min_compaction_level, std::int64_t grace_seconds, std::int64_t retro_window)
{
    const gc_options options{min_compaction_level, grace_seconds, retro_window, dry_run};
    auto pending = morvenic_api::gc_collect(ds, std::move(branch), options);
    return py_core::with_lock_released([&] { return py_core::wait_blocking(std::move(pending)); });
}

} // namespace

// pybind11 looks the type up when a report is converted, so this has to run before
// `_gc_candidates` or `_gc_collect` is called from Python; otherwise the call ends in a TypeError
// after the work is done.
void define_gc_report(py::module_& module)
{
    // No constructor is bound and the fields are read-only: Python code can inspect a report but
    // neither build nor alter one.
    py::class_<gc_report>(module, "_GCReport")
        .def_readonly("armed", &gc_report::armed)
        .def_readonly("was_dry_run", &gc_report::was_dry_run)
        .def_readonly("candidate_files", &gc_report::candidate_files)
        .def_readonly("candidate_bytes", &gc_report::candidate_bytes)
        .def_readonly("soft_deleted", &gc_report::soft_deleted)
        .def_readonly("deleted_count", &gc_report::deleted_count)
        .def_readonly("deleted_bytes", &gc_report::deleted_bytes)
        .def_readonly("delete_failures", &gc_report::delete_failures)
        .def("__str__", &morvenic_api::gc_report_text);
}

void define_dataset_gc(py::module_& module)
{
    // Reopens the class that is already registered, so the members land on the same Python type. A
    // missing "Dataset" attribute raises here, but the cast itself checks nothing: `dataset_class`
    // has to match the template arguments used at registration.
    auto cls = py::reinterpret_borrow<dataset_impl::dataset_class>(module.attr("Dataset"));
    // None for `branch` arrives as an empty optional, through the converters of pybind11/stl.h.
    // The default grace of 86400 seconds is one day.
    cls.def("_gc_candidates", &candidates, py::arg("branch") = py::none(), py::arg("min_compaction_level") = 1,
            py::arg("grace_seconds") = 86400, py::arg("retro_window") = 0, candidates_doc);
    cls.def("_gc_arm", &arm, py::arg("branch") = py::none(), py::arg("min_compaction_level") = 1,
            py::arg("grace_seconds") = 86400, arm_doc);
    // `dry_run` is the second positional argument here, where the other two members have
    // `min_compaction_level`. `_gc_collect("main", 0)` therefore means dry_run=False, not level 0;
    // passing these by keyword avoids the mix-up.
    cls.def("_gc_collect", &collect, py::arg("branch") = py::none(), py::arg("dry_run") = true,
            py::arg("min_compaction_level") = 1, py::arg("grace_seconds") = 86400, py::arg("retro_window") = 0,
            collect_doc);
}

} // namespace morvenic_api_py
