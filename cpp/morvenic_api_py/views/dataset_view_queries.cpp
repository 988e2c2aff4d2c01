#include "morvenic_api_py/views/dataset_view_queries.hpp"

#include <string>
#include <utility>

#include "morvenic_api_py/query/sqx_query_calls.hpp"
#include "py_core/call_plumbing.hpp"
#include "query_engine/session/run_query.hpp"
#include "sqx/executor/query_entry.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using namespace sqx_calls;

// Parses and starts the query; called with the lock released. A blocking
// call may have a point query answered on its own thread; an asynchronous
// one returns at once.
async::promise<view_ptr> start_released(const view_ptr& view, const std::string& text, dialect d,
                                        const sqx::options& options, query_engine::point_query_place place)
{
    if (d == dialect::postgres) {
        return query_engine::run_query(view, text, "morvenic", place);
    }
    return sqx::query(text, view, options, {});
}

// Reads the dialect and the view's options with the lock held, then parses
// and starts the query with it released.
async::promise<view_ptr> start_query(const view_ptr& view, const std::string& text, const std::string& dialect_name)
{
    const dialect d = parse_dialect(dialect_name);
    const sqx::options options = view_options(view);
    return py_core::with_lock_released(
        [&] { return start_released(view, text, d, options, query_engine::point_query_place::queue); });
}

// The blocking query: the start and the wait share one release of the
// lock, so a short query gives the lock up and takes it back once.
py::object run_query(const view_ptr& view, const std::string& text, const std::string& dialect_name)
{
    const dialect d = parse_dialect(dialect_name);
    const sqx::options options = view_options(view);
    return start_and_wait_for_view(
        [&] { return start_released(view, text, d, options, query_engine::point_query_place::caller); });
}

} // namespace

void define_dataset_view_queries(py::class_<heimdall::dataset_view, view_ptr>& cls)
{
    cls.def(
           "query",
           [](const view_ptr& view, const std::string& text, const std::string& dialect) {
               return run_query(view, text, dialect);
           },
           py::arg("query"), py::arg("dialect") = "sqx")
        .def(
            "query_async",
            [](const view_ptr& view, const std::string& text, const std::string& dialect) {
                return view_future(start_query(view, text, dialect));
            },
            py::arg("query"), py::arg("dialect") = "sqx")
        .def(
            "prepare_query",
            [](const view_ptr& view, const std::string& text) {
                auto prepared = py_core::with_lock_released([&] { return prepare(text, view, {}); });
                return executor_to_python(std::move(prepared));
            },
            py::arg("query"))
        .def(
            "explain_query",
            [](const view_ptr& view, const std::string& text) {
                auto planning = py_core::with_lock_released([&] { return explain(text, view, {}); });
                return wait_for_plan(std::move(planning));
            },
            py::arg("query"));
}

} // namespace morvenic_api_py
