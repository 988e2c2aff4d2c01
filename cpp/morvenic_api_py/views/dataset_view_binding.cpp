#include "morvenic_api_py/views/dataset_view_binding.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "morvenic_api/versions/view_chain.hpp"
#include "morvenic_api_py/dataset/tag_binding.hpp"
#include "morvenic_api_py/views/csv_writer.hpp"
#include "morvenic_api_py/views/dataset_view_queries.hpp"
#include "morvenic_api_py/views/prefetcher_binding.hpp"
#include "morvenic_api_py/views/row_iteration.hpp"
#include "morvenic_api_py/views/row_range_binding.hpp"
#include "morvenic_api_py/views/view_access.hpp"
#include "morvenic_api_py/views/view_reads.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/exception.hpp"
#include "py_core/lock_retake.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using view_class = py::class_<heimdall::dataset_view, view_ptr>;

void print_summary(const view_ptr& view)
{
    std::string text;
    text = py_core::with_lock_released([&] { return views::view_summary_text(*view); });
    impl::print_text(text);
}

// The stored chain of the view: its source's location (which never holds
// secrets: the containers leave them out) at the version its query read, and
// the queries applied to it.
py::tuple view_state(const view_ptr& view)
{
    // Rows chosen without a query (the open of a tag that saved rows only)
    // leave no trace in the chain: its restore would show every row of the
    // source instead.
    if (const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(view.get())) {
        if (chained->query_string().empty()) {
            throw py_core::exception(
                "This view cannot be pickled: its rows were selected without a query that could select them again.");
        }
    }
    std::string text;
    bool restorable = true;
    {
        const py_core::lock_released unlocked;
        const auto chain = morvenic_api::describe_view(view);
        // A restore re-runs a chain of queries over a source; a view that is
        // only a location (the rows a postgres-dialect query materialised in
        // a store of its own in memory) has none to re-run, and its store
        // is gone in another process.
        restorable = !chain.is_object();
        text = chain.is_string() ? std::string(chain.get_string()) : chain.dump();
    }
    if (!restorable) {
        throw py_core::exception("This view cannot be pickled: its rows are held in memory only, with no query over a "
                                 "stored dataset that could select them again.");
    }
    return py::make_tuple(text);
}

// Reopens the source read-only and re-runs the stored queries. The wait
// releases the lock: the queries may call registered Python functions on
// their own threads, and the main-queue thread may need the lock.
view_ptr restored_view(const py::tuple& state)
{
    auto text = state[0].cast<std::string>();
    // Null for a chain without a source: the factory's own TypeError.
    return py_core::with_lock_released([&] { return py_core::wait_interruptible(morvenic_api::restore_view(text)); });
}

} // namespace

void declare_dataset_view(py::module_& module)
{
    view_class(module, "DatasetView");
}

void define_dataset_view(py::module_& module)
{
    auto cls = py::reinterpret_borrow<view_class>(module.attr("DatasetView"));
    cls.def_property_readonly("schema", [](const view_ptr& view) { return py::cast(view->schema()); })
        .def("__str__", [](const view_ptr& view) { return views::view_description_text(*view); })
        .def("__len__", [](const view_ptr& view) { return view->size(); })
        .def(
            "__iter__",
            [](const view_ptr& view) {
                return views::iterate_rows<heimdall::row_view>(view, icm::index_mapping_t<long>::trivial(view->size()));
            },
            py::keep_alive<0, 1>())
        .def(
            "__getitem__",
            [](const view_ptr& view, std::int64_t offset) {
                return heimdall::row_view(view, check_row_position(offset, view->size()));
            },
            py::arg("offset"))
        .def(
            "__getitem__",
            [](const view_ptr& view, const py::slice& range) {
                return heimdall::row_range_view(view, row_selection(view->size(), range));
            },
            py::arg("range"))
        .def(
            "__getitem__",
            [](const view_ptr& view, const py::list& indices) {
                return heimdall::row_range_view(view, row_selection(view->size(), indices));
            },
            py::arg("indices"))
        .def(
            "__getitem__",
            [](const view_ptr& view, const py::tuple& indices) {
                return heimdall::row_range_view(view, row_selection(view->size(), indices));
            },
            py::arg("indices"))
        // A column keeps its dataset alive: the dataset holds the column and the
        // column only a weak reference back (`open(url)["a"][:]`).
        .def(
            "__getitem__", [](const view_ptr& view, const std::string& column) { return find_column(*view, column); },
            py::arg("column"), py::keep_alive<0, 1>())
        .def("summary", &print_summary)
        .def("batches", &view_batches, py::arg("batch_size"), py::arg("drop_last") = false)
        .def(
            "to_csv",
            [](const view_ptr& view, py::object stream, bool drop_unsupported_columns) {
                views::write_csv(views::csv_columns(*view, drop_unsupported_columns), stream);
            },
            py::arg("stream"), py::arg("drop_unsupported_columns") = false)
        .def("tag", &tag_dataset_view, py::arg("name") = py::none(), py::arg("message") = py::none(),
             py::arg("fixed_version") = true)
        .def(py::pickle(&view_state, &restored_view));
    define_dataset_view_queries(cls);
}

} // namespace morvenic_api_py
