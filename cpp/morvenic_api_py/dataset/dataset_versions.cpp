// `Dataset` version operations: branch, tag, commit, build_indexes and
// rollback, each blocking with an `_async` twin where it has one.
//
// Interpreter lock rule: every operation is started and waited for with the
// lock released; the `_async` forms start with the lock released and wrap
// the promise into a `FutureVoid` once the lock is back.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

using optional_text = std::optional<std::string>;

template <typename Start>
void run_blocking(const dataset_ptr& ds, Start start)
{
    py_core::with_lock_released([&] { py_core::wait_blocking(start(*ds)); });
}

template <typename Start>
std::shared_ptr<py_core::future_void_wrapper> run_as_future(const dataset_ptr& ds, Start start)
{
    async::promise<void> started;
    started = py_core::with_lock_released([&] { return start(*ds); });
    return py_core::make_future_void(std::move(started));
}

morvenic_api::branch create_branch(const dataset_ptr& ds, const std::string& name, const optional_text& version)
{
    return py_core::with_lock_released(
        [&] { return py_core::wait_blocking(version ? ds->create_branch(name, *version) : ds->create_branch(name)); });
}

// Started on the main-queue thread; an absent message is the empty text.
morvenic_api::tag create_tag(const dataset_ptr& ds, std::string name, optional_text message, optional_text version)
{
    return py_core::with_lock_released([&] {
        return py_core::wait_blocking(async::post_to_main_queue(
            [ds, name = std::move(name), message = message.value_or(std::string()), version = std::move(version)]() {
                return version ? ds->tag(name, *version, message) : ds->tag(name, message);
            }));
    });
}

auto commit_with(optional_text message)
{
    return [message = std::move(message)](morvenic_api::dataset& ds) { return ds.commit(message); };
}

async::promise<void> start_build_indexes(morvenic_api::dataset& ds)
{
    return ds.build_indexes();
}
async::promise<void> start_rollback(morvenic_api::dataset& ds)
{
    return ds.rollback();
}

} // namespace

void define_versions(dataset_class& cls)
{
    cls.def("branch", &create_branch, py::arg("name"), py::arg("version") = py::none());
    cls.def("tag", &create_tag, py::arg("name"), py::arg("message") = py::none(), py::arg("version") = py::none());
    cls.def(
        "commit",
        [](const dataset_ptr& ds, optional_text message) { run_blocking(ds, commit_with(std::move(message))); },
        py::arg("message") = py::none());
    cls.def(
        "commit_async",
        [](const dataset_ptr& ds, optional_text message) { return run_as_future(ds, commit_with(std::move(message))); },
        py::arg("message") = py::none());
    cls.def("build_indexes", [](const dataset_ptr& ds) { run_blocking(ds, &start_build_indexes); });
    cls.def("build_indexes_async", [](const dataset_ptr& ds) { return run_as_future(ds, &start_build_indexes); });
    cls.def("rollback", [](const dataset_ptr& ds) { run_blocking(ds, &start_rollback); });
    cls.def("rollback_async", [](const dataset_ptr& ds) { return run_as_future(ds, &start_rollback); });
}

} // namespace morvenic_api_py::dataset_impl
