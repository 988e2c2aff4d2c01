#include "morvenic_api_py/query/sqx_query_calls.hpp"

#include <exception>
#include <utility>

#include "heimdall/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/owner_keeping_cast.hpp"
#include "sqx/compile/exception.hpp"

namespace py = pybind11;

namespace morvenic_api_py::sqx_calls {

dialect parse_dialect(std::string_view name)
{
    if (name == "sqx") {
        return dialect::sqx;
    }
    if (name == "postgres" || name == "pg") {
        return dialect::postgres;
    }
    throw py::value_error("dialect must be 'sqx' or 'postgres'");
}

sqx::query_parameters parameter_map(const optional_creds& creds, const optional_token& token)
{
    sqx::query_parameters map;
    if (creds) {
        map.insert(creds->begin(), creds->end());
    }
    if (token) {
        map.try_emplace("token", *token);
    }
    return map;
}

sqx::options fixed_options()
{
    sqx::options o;
    o.search = query_core::search_config::default_config();
    return o;
}

sqx::options view_options(const view_ptr& view)
{
    sqx::options o = fixed_options();
    if (const auto* ds = dynamic_cast<const morvenic_api::dataset*>(view.get())) {
        o.search = ds->query_config();
    } else if (const auto* ro = dynamic_cast<const morvenic_api::read_only_dataset*>(view.get())) {
        o.search = ro->query_config;
    }
    return o;
}

async::promise<executor_ptr> prepare(const std::string& text, view_ptr view, const sqx::query_parameters& parameters)
{
    return sqx::prepare_query(text, std::move(view), parameters);
}

async::promise<sqx::explain_query_result> explain(const std::string& text, view_ptr view,
                                                  const sqx::query_parameters& parameters)
{
    executor_ptr executor;
    try {
        // The promise is settled: this never waits.
        executor = py_core::wait_blocking(prepare(text, std::move(view), parameters));
        return executor->explain();
    } catch (const sqx::exception&) {
        // Refusals of the parse and of the statement walk reach the caller
        // as those of a run do: inside the promise.
        return async::make_error_promise<sqx::explain_query_result>(std::current_exception());
    } catch (const heimdall::exception&) {
        return async::make_error_promise<sqx::explain_query_result>(std::current_exception());
    }
}

py::object view_to_python(view_ptr&& view)
{
    // A query's result view may be an aliasing pointer that owns more than
    // the view (its dataset, its teardown off this thread).
    return py_core::cast_keeping_owner(std::move(view));
}

py::object views_to_python(sqx::batch_views&& views)
{
    py::list list(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        list[i] = view_to_python(std::move(views[i]));
    }
    return list;
}

// A query may call registered Python functions, and a daemon thread may wait
// here when the interpreter exits: the lock is taken back in plain code,
// where the thread's forced unwind passes.
py::object wait_for_view(async::promise<view_ptr> running)
{
    auto view = py_core::with_lock_released([&running] { return py_core::watched_wait(running); });
    return view_to_python(std::move(view));
}

py::object start_and_wait_for_view(const std::function<async::promise<view_ptr>()>& start)
{
    auto view = py_core::with_lock_released([&start] {
        auto running = start();
        return py_core::watched_wait(running);
    });
    return view_to_python(std::move(view));
}

py::object wait_for_plan(async::promise<sqx::explain_query_result> planning)
{
    auto plan = py_core::with_lock_released([&planning] { return py_core::interruptible_wait(planning); });
    return py::cast(std::make_shared<sqx::explain_query_result>(std::move(plan)));
}

py::object executor_to_python(async::promise<executor_ptr> prepared)
{
    // Settled already: this never waits.
    auto executor = py_core::with_lock_released([&prepared] { return py_core::wait_blocking(std::move(prepared)); });
    return py::cast(std::move(executor));
}

py::object view_future(async::promise<view_ptr> running)
{
    return py::cast(py_core::make_future<view_ptr>(std::move(running), &view_to_python, &to_runtime_error));
}

} // namespace morvenic_api_py::sqx_calls
