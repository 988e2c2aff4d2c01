/*
 * Binds the two future classes to Python, each with polling, a blocking call, cancellation and an
 * `__await__` that passes the future's own Python object on to be kept alive.
 */
#include "py_core/define_future.hpp"

#include "py_core/future.hpp"

namespace py = pybind11;

namespace py_core {

void define_future(py::module_& module)
{
    py::class_<typed_future_wrapper, std::shared_ptr<typed_future_wrapper>>(module, "Future")
        .def("is_completed", &typed_future_wrapper::is_completed)
        .def("result", &typed_future_wrapper::result)
        .def("cancel", &typed_future_wrapper::cancel)
        .def("__await__", [](typed_future_wrapper& self) {
            // pybind11 finds the Python object already registered for this pointer, so the cast
            // gives the awaited object itself, not a copy.
            return typed_future_wrapper::await_iterator(py::cast(self.shared_from_this()));
        });

    py::class_<future_void_wrapper, std::shared_ptr<future_void_wrapper>>(module, "FutureVoid")
        .def("is_completed", &future_void_wrapper::is_completed)
        .def("wait", &future_void_wrapper::wait)
        .def("cancel", &future_void_wrapper::cancel)
        .def("__await__", [](future_void_wrapper& self) {
            // `shared_from_this()` comes from a base class here, so the pointer is cast back to
            // the bound type first.
            return future_void_wrapper::await_iterator(
                py::cast(std::static_pointer_cast<future_void_wrapper>(self.shared_from_this())));
        });
}

} // namespace py_core
