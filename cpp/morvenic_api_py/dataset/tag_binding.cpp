// `Tag`, `TagView`, `Tags` and `TagsView`.
//
// The branch table, and with it every tag table, is read and changed on the
// main-queue thread only, so the table members and `open` run their native
// call there. Interpreter lock rule: they post it and wait for it inside a
// with_lock_released, never with the lock held; the result is converted once
// the lock is back. `open_async` posts with the lock released and builds its
// `Future` once the lock is back. The tag properties read the tag's own
// record, which never changes, on the calling thread.

#include "morvenic_api_py/dataset/tag_binding.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvenic_api/versions/view_tags.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/owner_keeping_cast.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using morvenic_api::tag;
using morvenic_api::tags;
using read_only_ptr = std::shared_ptr<morvenic_api::read_only_dataset>;
using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// A tag reached through a read-only dataset: the same native tag, shown
// without the writable members.
struct tag_view {
    tag value;
};

// The tag table of a read-only dataset.
struct tags_view {
    std::shared_ptr<tags> table;
};

const tag& native(const tag& t)
{
    return t;
}
const tag& native(const tag_view& t)
{
    return t.value;
}
const tags& native(const tags& t)
{
    return t;
}
const tags& native(const tags_view& t)
{
    return *t.table;
}

// Runs `body` on the main queue and waits for it; called with the lock
// held, waits without it.
template <typename Body>
auto on_main_queue(Body body)
{
    return py_core::with_lock_released(
        [&] { return py_core::wait_blocking(async::post_to_main_queue(std::move(body))); });
}

std::chrono::system_clock::time_point tag_time(const tag& t)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t.timestamp())));
}

async::promise<view_ptr> start_open(tag t)
{
    return async::post_to_main_queue([t = std::move(t)]() { return t.open(); });
}

// The most derived registered class of the view: `ReadOnlyDataset` for a
// whole version, `DatasetView` for a query result or a row selection.
// A tag holding a postgres query opens as the query's result, whose
// pointer owns more than the view (its dataset, its teardown off this
// thread).
py::object opened_to_python(view_ptr&& view)
{
    return py_core::cast_keeping_owner(std::move(view));
}

template <typename Value>
void define_tag_members(py::class_<Value, std::shared_ptr<Value>>& cls)
{
    cls.def_property_readonly("id", [](const Value& t) { return native(t).id(); });
    cls.def_property_readonly("name", [](const Value& t) { return native(t).name(); });
    cls.def_property_readonly("message", [](const Value& t) { return native(t).message(); });
    cls.def_property_readonly("version", [](const Value& t) { return native(t).version(); });
    cls.def_property_readonly("timestamp", [](const Value& t) { return tag_time(native(t)); });
    cls.def_property_readonly("query", [](const Value& t) { return native(t).query(); });
    cls.def("open", [](const Value& t) {
        tag copy = native(t);
        // Opening a tag re-reads a version, maybe remote, and may re-run a
        // query: the wait answers Ctrl-C. A registered Python function in
        // that query takes the lock on its own thread meanwhile.
        auto opened =
            py_core::with_lock_released([&] { return py_core::wait_interruptible(start_open(std::move(copy))); });
        return opened_to_python(std::move(opened));
    });
    cls.def("open_async", [](const Value& t) {
        tag copy = native(t);
        async::promise<view_ptr> opening;
        opening = py_core::with_lock_released([&] { return start_open(std::move(copy)); });
        return py_core::make_future<view_ptr>(std::move(opening), &opened_to_python, to_runtime_error);
    });
    cls.def("__str__", [](const Value& t) { return native(t).name(); });
}

template <typename Table, typename Value>
void define_table_members(py::class_<Table, std::shared_ptr<Table>>& cls, Value (*make)(tag&&))
{
    cls.def("__len__", [](const Table& t) {
        const tags& table = native(t);
        return on_main_queue([&table]() { return table.size(); });
    });
    cls.def("__str__", [](const Table& t) {
        const tags& table = native(t);
        return on_main_queue([&table]() { return table.to_string(); });
    });
    cls.def(
        "__getitem__",
        [make](const Table& t, std::string name) {
            const tags& table = native(t);
            return make(on_main_queue([&table, &name]() { return table.at(name); }));
        },
        py::arg("name"));
    cls.def("names", [](const Table& t) {
        const tags& table = native(t);
        auto names = on_main_queue([&table]() { return table.names(); });
        py::list out;
        for (const auto& name : names) {
            out.append(py::str(name));
        }
        return out;
    });
}

tag as_tag(tag&& t)
{
    return std::move(t);
}
tag_view as_tag_view(tag&& t)
{
    return tag_view{std::move(t)};
}

} // namespace

// Waits for the rename with the lock released; the Python tag then shows
// the record the dataset now holds for its id.
// Other Python threads read the value with the lock held, so it is replaced
// only once the lock is back.
void rename_tag(tag& self, const std::string& new_name)
{
    self = py_core::with_lock_released([&] {
        py_core::wait_blocking(self.rename(new_name));
        return py_core::wait_blocking(async::post_to_main_queue([copy = self]() { return copy.current(); }));
    });
}

py::object tag_dataset_view(const view_ptr& view, const std::optional<std::string>& name,
                            const std::optional<std::string>& message, bool fixed_version)
{
    std::optional<tag> made;
    made = py_core::with_lock_released([&] {
        return py_core::wait_interruptible(async::post_to_main_queue(
            [view, name = name.value_or(std::string()), message = message.value_or(std::string()), fixed_version]() {
                return morvenic_api::tag_dataset_view(name, message, view, fixed_version);
            }));
    });
    return py::cast(std::move(*made));
}

void define_tag(py::module_& module)
{
    py::class_<tag, std::shared_ptr<tag>> cls(module, "Tag");
    define_tag_members(cls);
    cls.def("rename", &rename_tag, py::arg("new_name"));
    cls.def("delete", [](tag& self) { py_core::with_lock_released([&] { py_core::wait_blocking(self.remove()); }); });
}

void define_tag_view(py::module_& module)
{
    py::class_<tag_view, std::shared_ptr<tag_view>> cls(module, "TagView");
    define_tag_members(cls);
}

void define_tags(py::module_& module)
{
    py::class_<tags, std::shared_ptr<tags>> cls(module, "Tags");
    define_table_members(cls, &as_tag);
}

void define_tags_view(py::module_& module)
{
    py::class_<tags_view, std::shared_ptr<tags_view>> cls(module, "TagsView");
    define_table_members(cls, &as_tag_view);
}

void define_read_only_dataset_tags(py::module_& module)
{
    auto cls = py::reinterpret_borrow<py::class_<morvenic_api::read_only_dataset, read_only_ptr>>(
        module.attr("ReadOnlyDataset"));
    cls.def_property_readonly("tags", [](const morvenic_api::read_only_dataset& ds) {
        return tags_view{std::make_shared<tags>(ds.dataset)};
    });
}

} // namespace morvenic_api_py
