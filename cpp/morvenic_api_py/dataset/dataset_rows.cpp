// `Dataset` rows: iteration, `ds[key]`, deletion and the three forms of
// `append`. Row, range and column values come from the view bindings; they
// share the dataset and read nothing until asked.
//
// Interpreter lock rule: the deletion is queued on the main queue and waited
// for with the lock released (interruptibly).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api_py/dataset/dataset_append.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvenic_api_py/views/view_access.hpp"
#include "nd/values/array.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

// A negative offset counts from the end, as in `ds[offset]`; an offset
// outside -n .. n-1 raises IndexError and deletes nothing. The row count is
// read in the same main-queue task that deletes, so no other change of the
// dataset comes between the check and the deletion.
void delete_row_at(const dataset_ptr& ds, std::int64_t offset)
{
    py_core::with_lock_released([&] {
        py_core::wait_interruptible(async::post_to_main_queue([ds, offset]() {
            const auto row = nd::normalize_index(offset, ds->size());
            ds->delete_row(row);
        }));
    });
}

py::object get_item(const dataset_ptr& ds, py::handle key)
{
    return dataset_getitem(ds, key);
}

} // namespace

void define_rows(dataset_class& cls)
{
    cls.def("__iter__", [](const py::object& self) { return dataset_iter(self.cast<dataset_ptr>(), self); });
    cls.def(
        "__getitem__", [](const dataset_ptr& ds, std::int64_t offset) { return get_item(ds, py::int_(offset)); },
        py::arg("offset"));
    cls.def(
        "__getitem__", [](const dataset_ptr& ds, const py::slice& range) { return get_item(ds, range); },
        py::arg("range"));
    cls.def(
        "__getitem__", [](const dataset_ptr& ds, const py::list& indices) { return get_item(ds, indices); },
        py::arg("indices"));
    cls.def(
        "__getitem__", [](const dataset_ptr& ds, const py::tuple& indices) { return get_item(ds, indices); },
        py::arg("indices"));
    // A column keeps its dataset alive: the dataset holds the column and the
    // column only a weak reference back (`open(url)["a"][:]`).
    cls.def(
        "__getitem__",
        [](const dataset_ptr& ds, const std::string& column) { return py::cast(find_writable_column(*ds, column)); },
        py::arg("column"), py::keep_alive<0, 1>());
    cls.def("delete", &delete_row_at, py::arg("offset"));
    cls.def("append", &append_row_list, py::arg("data"));
    cls.def("append", &append_column_dict, py::arg("data"));
    cls.def("append", &append_view, py::arg("data").none(false));
}

} // namespace morvenic_api_py::dataset_impl
