// The methods of `Executor`: a query parsed once by `prepare_query` and run
// as often as asked, alone or once per row of statement parameters.

#include <memory>
#include <string>
#include <utility>

#include "heimdall/exceptions.hpp"
#include "morvenic_api_py/query/sqx_module.hpp"
#include "morvenic_api_py/query/sqx_query_calls.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/object_to_array.hpp"
#include "sqx/compile/exception.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using namespace sqx_calls;

// Runs `start`; an error of the query language or of the views raised while
// starting becomes a failed promise, as it would have from a queued start.
template <typename T, typename F>
async::promise<T> started(F&& start)
{
    try {
        return start();
    } catch (const sqx::exception&) {
        return async::make_error_promise<T>(std::current_exception());
    } catch (const heimdall::exception&) {
        return async::make_error_promise<T>(std::current_exception());
    }
}

async::promise<view_ptr> start_run(const executor_ptr& executor)
{
    return py_core::with_lock_released([&] { return started<view_ptr>([&] { return executor->run(); }); });
}

async::promise<sqx::batch_views> start_batch(const executor_ptr& executor, const nd::array& parameters)
{
    return py_core::with_lock_released(
        [&] { return started<sqx::batch_views>([&] { return executor->run_batch(parameters); }); });
}

py::object batch_to_python(sqx::batch_views&& views)
{
    return views_to_python(std::move(views));
}

py::object run_batch(const executor_ptr& executor, const py::list& parameters)
{
    const nd::array rows = py_core::object_to_array(parameters);
    auto running = start_batch(executor, rows);
    auto views = py_core::with_lock_released([&running] { return py_core::interruptible_wait(running); });
    return views_to_python(std::move(views));
}

py::object run_batch_async(const executor_ptr& executor, const py::list& parameters)
{
    nd::array rows = py_core::object_to_array(parameters);
    auto running = start_batch(executor, rows);
    // The parameter array lives until the batch has its outcome.
    auto kept = std::move(running).then([rows = std::move(rows)](sqx::batch_views views) { return views; },
                                        async::targets::here());
    return py::cast(py_core::make_future<sqx::batch_views>(std::move(kept), &batch_to_python, &to_runtime_error));
}

} // namespace

void define_executor(py::module_& module)
{
    auto cls = py::reinterpret_borrow<py::class_<sqx::executor, executor_ptr>>(module.attr("Executor"));
    cls.def("get_query_string", [](const executor_ptr& executor) { return executor->query_text(); })
        .def("run_single", [](const executor_ptr& executor) { return wait_for_view(start_run(executor)); })
        .def("run_single_async", [](const executor_ptr& executor) { return view_future(start_run(executor)); })
        .def("run_batch", &run_batch, py::arg("parameters"))
        .def("run_batch_async", &run_batch_async, py::arg("parameters"));
}

} // namespace morvenic_api_py
