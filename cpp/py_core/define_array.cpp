/*
 * Binds the native array wrapper to a Python class whose objects are held by `std::shared_ptr`, so
 * native code and Python can share one array.
 */
#include "py_core/define_array.hpp"

#include <pybind11/stl.h>

#include "py_core/future.hpp"
#include "py_core/nd_array_wrapper.hpp"

namespace py = pybind11;

namespace py_core {

void define_array_class(py::module_& module)
{
    // No `py::init` is bound, so calling `Array()` in Python raises a `TypeError`.
    py::class_<nd_array_wrapper, std::shared_ptr<nd_array_wrapper>>(module, "Array")
        .def("get_async", &nd_array_wrapper::get_async, py::arg("index"))
        .def("__getitem__", &nd_array_wrapper::get_item)
        .def_property_readonly("shape", &nd_array_wrapper::shape)
        .def_property_readonly("dtype", &nd_array_wrapper::dtype)
        .def("__str__", &nd_array_wrapper::text)
        .def("__repr__", &nd_array_wrapper::text);
}

} // namespace py_core
