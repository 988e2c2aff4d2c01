/*
 * Reports, at interpreter exit, the datasets whose rows were never committed. A handler registered
 * with Python's `atexit` collects locations and row counts with the interpreter lock released,
 * then logs one warning per dataset with the lock held again.
 */
#include "morvenic_api_py/module/exit_warning.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/live_datasets.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// Plain copies only, so keeping an entry keeps no dataset alive.
struct uncommitted {
    std::string url;
    std::uint64_t rows = 0;
};

std::string location_of(const morvenic::data_container& container)
{
    // Without a reader the location is empty, and the warning is still given.
    const auto reader = container.dataset_reader();
    if (!reader) {
        return {};
    }
    const auto options = reader->options();
    const auto original = options.find("original_url");
    return original != options.end() ? original->second : reader->url();
}

std::vector<uncommitted> datasets_with_uncommitted_rows()
{
    std::vector<uncommitted> out;
    for (const auto& handle : morvenic_api::live_datasets::alive()) {
        // Datasets with zero uncommitted rows are left out.
        if (const auto rows = handle->container()->uncommitted_row_count(); rows > 0) {
            out.push_back({location_of(*handle->container()), rows});
        }
    }
    return out;
}

void warn_about_uncommitted_rows()
{
    std::vector<uncommitted> found;
    // The shares taken here may be the last ones; their release commits and
    // must not hold the interpreter lock while it waits.
    found = py_core::with_lock_released([] { return datasets_with_uncommitted_rows(); });
    if (found.empty()) {
        return;
    }
    auto logger = py::module_::import("logging").attr("getLogger")("morvenic");
    for (const auto& entry : found) {
        // The noun follows the count: 1 gives "1 uncommitted row", 3 gives "3 uncommitted rows".
        logger.attr("warning")(fmt::format(
            "The dataset at '{}' has {} uncommitted {} at exit: they are not committed and are lost. Call commit() "
            "before the program ends to keep them.",
            entry.url, entry.rows, entry.rows == 1 ? "row" : "rows"));
    }
}

} // namespace

void register_uncommitted_rows_warning()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    // `atexit` runs the newest handler first, so this one, registered at the end of the module
    // body, runs before those closing the Python gate.
    py::module_::import("atexit").attr("register")(py::cpp_function(&warn_about_uncommitted_rows));
    // Set only after success, so a failed registration is tried again.
    registered = true;
}

} // namespace morvenic_api_py
