/*
 * Gives Python two ways to consume a native operation: a blocking call, or an `await` carried by
 * an asyncio future. For an await, the core makes the asyncio future and Python gets that future's
 * own iterator, with a done callback holding the wrapper's Python object. The void wrapper checks
 * that its core is idle before either route.
 */
#include "py_core/future.hpp"

#include <stdexcept>

#include "py_core/future_core_impl.hpp"

namespace py = pybind11;

namespace py_core {

namespace impl {
// The header declares these instantiations `extern`, so their code is emitted here once.
template class future_core<void>;
template class future_core<bool>;
} // namespace impl

template class future_wrapper<bool>;

namespace {

// The iterator of `asyncio_future.__await__()`, with `self` kept alive until
// the asyncio future is done.
py::object await_keeping_alive(const py::object& asyncio_future, const py::object& self)
{
    py::object iterator = asyncio_future.attr("__await__")();
    try {
        py::cpp_function keep_alive([self](const py::object&) {});
        // The iterator already exists, so a failure here is only reported and the await goes on
        // without this extra reference.
        asyncio_future.attr("add_done_callback")(keep_alive);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("keeping a morvenic future alive while awaited");
    }
    return iterator;
}

} // namespace

py::object typed_future_wrapper::await_iterator(const py::object& self)
{
    auto& future = self.cast<typed_future_wrapper&>();
    return await_keeping_alive(future.future_->await(), self);
}

future_void_wrapper::future_void_wrapper(async::promise<void> source)
    : core_(
          std::move(source), [](async::impl::void_value&&) { return py::none(); }, exception_to_runtime_error)
{
}

void future_void_wrapper::wait()
{
    // The core leaves this check to its caller.
    if (!core_.idle()) {
        throw std::runtime_error("Callback already set");
    }
    core_.result();
}

py::object future_void_wrapper::await()
{
    if (!core_.idle()) {
        throw std::runtime_error("Callback already set");
    }
    // `shared_from_this()` needs a `std::shared_ptr` owner, which `make_future_void` provides.
    return core_.await(shared_from_this());
}

py::object future_void_wrapper::await_iterator(const py::object& self)
{
    auto& future = self.cast<future_void_wrapper&>();
    return await_keeping_alive(future.await(), self);
}

std::shared_ptr<future_void_wrapper> make_future_void(async::promise<void> source)
{
    return std::make_shared<future_void_wrapper>(std::move(source));
}

} // namespace py_core
