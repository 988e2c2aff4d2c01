// `Dataset` members that move a branch as a whole: merge, revert_to and
// _rebuild, the last two with an `_async` twin.
//
// Interpreter lock rule: the lock is released before any native work starts
// and taken back only to hand the result or the future to Python. The
// warning of `_rebuild` is issued with the lock held, before anything else.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

using optional_text = std::optional<std::string>;
using async::targets::main_queue;

constexpr const char* rebuild_warning =
    "WARNING: rebuild_branch is a dangerous internal operation that recreates the branch from scratch.\n"
    "  - The branch ID will change\n"
    "  - For the main branch, it will gain a parent reference (no longer truly 'main')\n"
    "  - Child branches referencing this branch will become invalid\n"
    "  - Use this only for remediation of integrity issues\n"
    "Proceeding with rebuild...";

// Shared by revert_to and its async twin, which differ only in what they do with the promise. The
// revert needs a branch name, so it is chained behind the lookup: with no branch given and "dev"
// open, the continuation calls revert_to("dev", version, message).
async::promise<void> start_revert(const dataset_ptr& ds, std::string version, optional_text branch,
                                  optional_text message)
{
    // The continuation owns its strings and a shared pointer to the dataset, because the async
    // caller returns, and may drop its own reference, before this runs.
    return branch_or_current(ds, std::move(branch))
        .then([ds, version = std::move(version),
               message = std::move(message)](std::string name) { return ds->revert_to(name, version, message); },
              main_queue());
}

// The same chain as start_revert: resolve the name first, then rebuild on the main queue.
async::promise<void> start_rebuild(const dataset_ptr& ds, optional_text branch)
{
    return branch_or_current(ds, std::move(branch))
        .then([ds](std::string name) { return ds->rebuild(name); }, main_queue());
}

// Raises the warning's Python exception, when a filter makes it one, before
// any native work.
void warn_rebuild()
{
    py::module_::import("warnings").attr("warn")(rebuild_warning);
}

// `branch_name` is required, so there is nothing to resolve and the merge is posted directly,
// without branch_or_current.
void merge(const dataset_ptr& ds, std::string branch_name, optional_text version, optional_text message)
{
    // Waiting with the lock held could deadlock: the main-queue thread takes that lock itself to
    // deliver Python futures and log records.
    py_core::with_lock_released([&] {
        py_core::wait_blocking(async::post_to_main_queue(
            [ds, branch_name = std::move(branch_name), version = std::move(version), message = std::move(message)]() {
                return ds->merge(branch_name, version, message);
            }));
    });
}

void revert_to(const dataset_ptr& ds, std::string version, optional_text branch, optional_text message)
{
    py_core::with_lock_released(
        [&] { py_core::wait_blocking(start_revert(ds, std::move(version), std::move(branch), std::move(message))); });
}

// pybind11 can return the wrapper to Python only if its class has been registered by the time this
// is called.
std::shared_ptr<py_core::future_void_wrapper> revert_to_async(const dataset_ptr& ds, std::string version,
                                                              optional_text branch, optional_text message)
{
    async::promise<void> started;
    // Only the start happens inside the released section; nothing is waited for. The wrapper is
    // built after it, once the lock is back.
    started = py_core::with_lock_released(
        [&] { return start_revert(ds, std::move(version), std::move(branch), std::move(message)); });
    return py_core::make_future_void(std::move(started));
}

// Blocks until the rebuild ends and returns None; a failure to resolve the branch also surfaces
// from this call.
void rebuild(const dataset_ptr& ds, optional_text branch)
{
    warn_rebuild();
    auto started = start_rebuild(ds, std::move(branch));
    py_core::with_lock_released([&] { py_core::wait_blocking(std::move(started)); });
}

std::shared_ptr<py_core::future_void_wrapper> rebuild_async(const dataset_ptr& ds, optional_text branch)
{
    // Issued during the call itself, so a filter that makes it an error raises straight at the
    // caller and no future is returned.
    warn_rebuild();
    return py_core::make_future_void(start_rebuild(ds, std::move(branch)));
}

} // namespace

// Lives outside the unnamed namespace because other parts of the class use it too, such as
// `_heavy_compact`. Both paths give a promise, so callers chain on the result without knowing
// whether a lookup was needed.
async::promise<std::string> branch_or_current(const dataset_ptr& ds, std::optional<std::string> branch)
{
    if (branch) {
        // A given name is passed on unchecked; whether such a branch exists is left to the
        // operation that receives it.
        return async::make_fulfilled_promise(std::move(*branch));
    }
    // The open branch is determined when this task runs, not when the Python call was made. The
    // captured pointer keeps the dataset alive until then.
    return async::post_to_main_queue([ds]() {
        const auto id = ds->container()->branch()->id();
        // The container supplies only the id here; the name comes from the dataset state's current
        // listing, where the branch may be absent.
        const auto found = ds->dataset_state()->branch_by_id(id);
        if (!found) {
            // Carries the id, since no name could be found for it.
            throw morvenic::branch_not_found_exception(id);
        }
        // The lambda returns by value, so the string does not depend on `found` after the task
        // ends.
        return found->name();
    });
}

// The optional arguments rely on pybind11/stl.h to turn None into an empty optional; without that
// include these members could not convert their arguments.
void define_merges(dataset_class& cls)
{
    cls.def("merge", &merge, py::arg("branch_name"), py::arg("version") = py::none(), py::arg("message") = py::none());
    // `version` comes first and has no default, so the point to return to must be named, while the
    // branch falls back to the open one.
    cls.def("revert_to", &revert_to, py::arg("version"), py::arg("branch") = py::none(),
            py::arg("message") = py::none(),
            "Revert a branch to a prior version, keeping the history before it. Appends a single marker that makes "
            "every commit after `version` inert at replay (an append-only `git reset --hard`); nothing is rewritten "
            "and the branch is unchanged at and before `version`. `version` is the last commit to keep. `message` is "
            "stored on the revert commit; when omitted a default describing the reverted range is generated. "
            "Admin-initiated, single-writer.");
    cls.def("revert_to_async", &revert_to_async, py::arg("version"), py::arg("branch") = py::none(),
            py::arg("message") = py::none(),
            "Revert a branch to a prior version (async). See revert_to. Returns a future.");
    cls.def("_rebuild", &rebuild, py::arg("branch") = py::none(),
            "Rebuild a branch from scratch to remediate integrity issues. This is a dangerous operation - see "
            "warnings printed during execution.");
    cls.def("_rebuild_async", &rebuild_async, py::arg("branch") = py::none(),
            "Rebuild a branch from scratch to remediate integrity issues (async version). This is a dangerous "
            "operation - see warnings printed during execution. Returns a future that can be awaited.");
}

} // namespace morvenic_api_py::dataset_impl
