// `Dataset` introspection: the datafiles the held snapshot references and
// the per-column datafiles report, the integrity report. Each access
// computes afresh.
//
// Interpreter lock rule: the datafile lists are read in a main-queue task (where
// the dataset swaps its container), waited for with the lock released; the
// result is converted once the lock is back.

#include <utility>

#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvenic_api_py/module/report_bindings.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

template <typename Read>
auto read_container(const dataset_ptr& ds, Read read)
{
    return py_core::with_lock_released([&] {
        return py_core::wait_blocking(async::post_to_main_queue([ds, read]() { return read(*ds->container()); }));
    });
}

} // namespace

void define_introspection(dataset_class& cls)
{
    cls.def_property_readonly("_datafiles", [](const dataset_ptr& ds) {
        return read_container(ds, [](const morvenic::data_container& c) { return c.referenced_files(); });
    });
    cls.def_property_readonly("_datafiles_report", [](const dataset_ptr& ds) {
        return datafiles_report_to_python(
            read_container(ds, [](const morvenic::data_container& c) { return c.datafiles_report(); }));
    });
    cls.def(
        "_integrity_report",
        // Synchronous: the container is taken under the dataset's lock and
        // its report under the container's, with nothing to wait for.
        [](const dataset_ptr& ds) {
            return morvenic::impl::print_integrity_report(ds->container()->integrity_report());
        },
        "Get integrity report for the current data container. Returns a formatted string describing any integrity "
        "issues found.");
}

} // namespace morvenic_api_py::dataset_impl
