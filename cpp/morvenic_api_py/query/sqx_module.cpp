// The `sqx` submodule. Every query function converts its arguments with the
// interpreter lock held, releases it while the query is parsed and started,
// and waits (if it waits) with the lock released: a registered Python
// function, and the main-queue thread that converts results, take the lock
// themselves while the query runs.

#include "morvenic_api_py/query/sqx_module.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "morvenic_api_py/query/sqx_functions.hpp"
#include "morvenic_api_py/query/sqx_query_calls.hpp"
#include "py_core/call_plumbing.hpp"
#include "query_engine/session/run_query.hpp"
#include "sqx/executor/open_query_source.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/executor/query_source_registry.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using namespace sqx_calls;

// A PostgreSQL-dialect query names its datasets in the text: each name is
// opened as a FROM name of the query language is, with the same
// parameters. The resolver runs on the bridge's query worker while the
// engine binds the query, so waiting for the open there holds no queue the
// open needs.
async::promise<view_ptr> start_pg_query(const std::string& text, const sqx::query_parameters& parameters)
{
    return query_engine::run_resolved_query(text, [parameters](const std::string& name) {
        auto opened = sqx::open_query_source(sqx::query_source_registry::instance(), name, parameters);
        return async::to_std_future(std::move(opened)).get();
    });
}

// Parses and starts the query; the lock is released by the caller.
async::promise<view_ptr> start_query(const std::string& text, dialect d, const sqx::query_parameters& parameters)
{
    if (d == dialect::postgres) {
        return start_pg_query(text, parameters);
    }
    return sqx::query(text, fixed_options(), parameters);
}

py::object query(const std::string& text, const optional_token& token, const optional_creds& creds,
                 const std::string& dialect_name)
{
    const dialect d = parse_dialect(dialect_name);
    const auto parameters = parameter_map(creds, token);
    auto running = py_core::with_lock_released([&] { return start_query(text, d, parameters); });
    return wait_for_view(std::move(running));
}

py::object query_async(const std::string& text, const optional_token& token, const optional_creds& creds,
                       const std::string& dialect_name)
{
    const dialect d = parse_dialect(dialect_name);
    const auto parameters = parameter_map(creds, token);
    auto running = py_core::with_lock_released([&] { return start_query(text, d, parameters); });
    return view_future(std::move(running));
}

py::object prepare_query(const std::string& text, const optional_token& token, const optional_creds& creds)
{
    const auto parameters = parameter_map(creds, token);
    auto prepared = py_core::with_lock_released([&] { return prepare(text, nullptr, parameters); });
    return executor_to_python(std::move(prepared));
}

py::object explain_query(const std::string& text, const optional_token& token, const optional_creds& creds)
{
    const auto parameters = parameter_map(creds, token);
    auto planning = py_core::with_lock_released([&] { return explain(text, nullptr, parameters); });
    return wait_for_plan(std::move(planning));
}

// Holds the handler for the module state; `register_function` shares it.
class functions_handler_holder final : public define_result {
public:
    explicit functions_handler_holder(std::shared_ptr<registered_functions_handler> handler)
        : handler_(std::move(handler))
    {
    }
    ~functions_handler_holder() override { handler_->unregister_all(); }

private:
    std::shared_ptr<registered_functions_handler> handler_;
};

} // namespace

void declare_executor(py::module_& module)
{
    py::class_<sqx::executor, std::shared_ptr<sqx::executor>>(module, "Executor");
}

std::unique_ptr<define_result> define_sqx(py::module_& module)
{
    auto sqx_module = module.def_submodule("sqx", "SQX api, to run queries on data containers.");
    const auto no_token = py::arg("token") = py::none();
    const auto no_creds = py::arg("creds") = py::none();
    sqx_module.def("query", &query, py::arg("query"), no_token, no_creds, py::arg("dialect") = "sqx");
    sqx_module.def("query_async", &query_async, py::arg("query"), no_token, no_creds, py::arg("dialect") = "sqx");
    sqx_module.def("prepare_query", &prepare_query, py::arg("query"), no_token, no_creds);
    sqx_module.def("explain_query", &explain_query, py::arg("query"), no_token, no_creds);

    auto handler = std::make_shared<registered_functions_handler>();
    sqx_module.def(
        "register_function", [handler](const py::function& function) { handler->register_function(function); },
        py::arg("function"));

    sqx_module.def("get_max_num_parallel_queries", [] { return sqx::max_num_parallel_queries(); });
    // A count below 1 is refused: a queue without workers would never start
    // another query.
    sqx_module.def(
        "set_max_num_parallel_queries", [](std::int32_t num) { sqx::set_max_num_parallel_queries(num); },
        py::arg("num"));
    return std::make_unique<functions_handler_holder>(std::move(handler));
}

} // namespace morvenic_api_py
