#include "py_core/asyncio_binding.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

namespace py_core::impl {

namespace {

// Runs on the loop's thread: settles the future unless it is already done.
void settle_if_pending(const py::object& future, const std::string& method, const py::object& argument)
{
    if (!future.attr("done")().cast<bool>()) {
        future.attr(method.c_str())(argument);
    }
}

void schedule_settle(const asyncio_binding& binding, const char* method, py::object argument)
{
    if (binding.loop.attr("is_closed")().cast<bool>()) {
        // Nobody is left to await the outcome (the await was cancelled and
        // its loop has ended): there is nothing to settle.
        return;
    }
    py::cpp_function settle(&settle_if_pending);
    binding.loop.attr("call_soon_threadsafe")(settle, binding.future, py::str(method), std::move(argument));
}

} // namespace

asyncio_binding asyncio_binding::create()
{
    auto asyncio = py::module_::import("asyncio");
    py::object loop = asyncio.attr("get_event_loop")();
    py::object future = loop.attr("create_future")();
    py::object cancel = future.attr("cancel");
    return asyncio_binding{std::move(future), std::move(loop), std::move(cancel)};
}

void asyncio_binding::deliver_result(py::object value) const
{
    schedule_settle(*this, "set_result", std::move(value));
}

void asyncio_binding::deliver_exception(py::object error) const
{
    schedule_settle(*this, "set_exception", std::move(error));
}

void asyncio_binding::cancel_on_loop() const
{
    if (!future || !loop) {
        return;
    }
    try {
        loop.attr("call_soon_threadsafe")(cancel);
    } catch (py::error_already_set&) {
        // The loop is closed: nobody is left to see the cancellation.
    }
}

void asyncio_binding::on_cancelled(std::function<void()> on_cancelled) const
{
    py::cpp_function callback([on_cancelled = std::move(on_cancelled)](const py::object& done) {
        try {
            if (done.attr("cancelled")().cast<bool>()) {
                on_cancelled();
            }
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("cancelling a morvenic future with its asyncio future");
        }
    });
    try {
        future.attr("add_done_callback")(callback);
    } catch (py::error_already_set& error) {
        // The await goes on; only a cancellation through asyncio is lost.
        error.discard_as_unraisable("watching the asyncio future of a morvenic future");
    }
}

} // namespace py_core::impl
