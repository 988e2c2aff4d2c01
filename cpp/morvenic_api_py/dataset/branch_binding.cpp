// `Branch`, `BranchView`, `Branches` and `BranchesView`.
//
// Interpreter lock rule: every member that waits converts its arguments with
// the lock held, starts the native operation and waits for it inside a
// with_lock_released (interruptible: Python signals are looked at every half
// second), and converts the result once the lock is back. No wait is made
// with the lock held. The `_async` forms start the operation with the lock
// released and build their `Future` once the lock is back.

#include "morvenic_api_py/dataset/branch_binding.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "morvenic/dataset/dataset_view.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using branch_view = morvenic_api::branch_view;
using branch = morvenic_api::branch;
using dataset_ptr = std::shared_ptr<morvenic_api::dataset>;
using read_only_ptr = std::shared_ptr<morvenic_api::read_only_dataset>;
using branch_class = py::class_<branch>;
using branch_view_class = py::class_<branch_view>;

// Starts `start()` and waits for it; called with the lock held, waits
// without it.
template <typename Start>
auto released_wait(Start start)
{
    return py_core::with_lock_released([&] { return py_core::wait_interruptible(start()); });
}

// The members `Branch` and `BranchView` share, on the class of `Value`.
template <typename Value>
void define_branch_members(py::class_<Value>& cls)
{
    cls.def("__str__", [](const Value& b) { return released_wait([&] { return b.name(); }); });
    cls.def(
        "__eq__", [](const Value& a, const Value& b) { return a.record() == b.record(); }, py::is_operator());
    cls.def_property_readonly("id", [](const Value& b) { return released_wait([&] { return b.id(); }); });
    cls.def_property_readonly("name", [](const Value& b) { return released_wait([&] { return b.name(); }); });
    cls.def_property_readonly("base", [](const Value& b) { return released_wait([&] { return b.base(); }); });
    cls.def_property_readonly("timestamp", [](const Value& b) { return released_wait([&] { return b.timestamp(); }); });
    // The link target sits in the record behind its own lock: read at once.
    cls.def_property_readonly("is_link", [](const Value& b) { return b.record()->link().has_value(); });
    cls.def_property_readonly("link_target", [](const Value& b) { return b.record()->link(); });
}

template <typename Table, typename Value>
void define_table_members(py::class_<Table>& cls)
{
    cls.def("__len__", [](const Table& t) { return released_wait([&] { return t.size(); }); });
    cls.def("__str__", [](const Table& t) { return released_wait([&] { return t.to_string(); }); });
    cls.def(
        "__getitem__",
        [](const Table& t, std::string name) -> Value { return released_wait([&] { return t.get(std::move(name)); }); },
        py::arg("name"));
    cls.def("names", [](const Table& t) {
        auto names = released_wait([&] { return t.names(); });
        py::list out;
        for (const auto& name : names) {
            out.append(py::str(name));
        }
        return out;
    });
}

// `open` converts the opened dataset to its Python object once the lock is
// back; `open_async` hands the promise to a `Future` with the same
// conversion.
template <typename Value, typename Opened, typename Start, typename Convert>
void define_open(py::class_<Value>& cls, Start start, Convert convert)
{
    cls.def("open", [start, convert](const Value& b) {
        Opened opened = released_wait([&] { return start(b); });
        return convert(std::move(opened));
    });
    cls.def("open_async", [start, convert](const Value& b) {
        async::promise<Opened> opening;
        opening = py_core::with_lock_released([&] { return start(b); });
        return py_core::make_future<Opened>(
            std::move(opening), [convert](Opened&& opened) { return convert(std::move(opened)); }, to_runtime_error);
    });
}

} // namespace

void define_branch(py::module_& module)
{
    branch_class cls(module, "Branch", py::module_local());
    define_branch_members(cls);
    cls.def(
        "rename",
        [](const branch& b, std::string new_name) { released_wait([&] { return b.rename(std::move(new_name)); }); },
        py::arg("new_name"));
    cls.def("delete", [](const branch& b) { released_wait([&] { return b.remove(); }); });
}

void define_branch_view(py::module_& module)
{
    branch_view_class cls(module, "BranchView", py::module_local());
    define_branch_members(cls);
}

void define_branches(py::module_& module)
{
    py::class_<morvenic_api::branches> cls(module, "Branches", py::module_local());
    define_table_members<morvenic_api::branches, branch>(cls);
}

void define_branches_view(py::module_& module)
{
    py::class_<morvenic_api::branches_view> cls(module, "BranchesView", py::module_local());
    define_table_members<morvenic_api::branches_view, branch_view>(cls);
}

void define_branch_open(py::module_& module)
{
    auto writable = py::reinterpret_borrow<branch_class>(module.attr("Branch"));
    define_open<branch, dataset_ptr>(
        writable, [](const branch& b) { return b.open(python_dataset_deleter()); },
        [](dataset_ptr&& ds) { return wrap_dataset(std::move(ds)); });

    auto read_only = py::reinterpret_borrow<branch_view_class>(module.attr("BranchView"));
    define_open<branch_view, read_only_ptr>(
        read_only, [](const branch_view& b) { return b.open(); },
        [](read_only_ptr&& ds) { return py::cast(std::move(ds)); });

    // A new table over the dataset view each time; it holds the view weakly.
    auto dataset_class = py::reinterpret_borrow<py::class_<morvenic_api::read_only_dataset, read_only_ptr>>(
        module.attr("ReadOnlyDataset"));
    dataset_class.def_property_readonly("branches", [](const morvenic_api::read_only_dataset& ds) {
        return morvenic_api::branches_view(std::weak_ptr<const morvenic::dataset_view>(ds.dataset));
    });
}

} // namespace morvenic_api_py
