#include <Python.h>

#include <pybind11/numpy.h>
#include <pybind11/pytypes.h>

#include "py_core/numpy_arrays.hpp"
#include "py_core/python_gate.hpp"

namespace py_core {

namespace {

namespace py = pybind11;

// Drops the boxed reference from any thread. A thread that holds the
// interpreter lock drops it at once; any other takes the lock through the
// Python gate. Once the gate is closed (the interpreter is finalising) the
// object is left alone and only the box is freed.
template <typename Object>
void release_box(const Object* box) noexcept
{
    auto* owned = const_cast<Object*>(box);
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        delete owned;
        return;
    }
    python_call call;
    if (!call) {
        owned->release();
    }
    delete owned;
}

} // namespace

shared_py_object<py::object> share_py_object(py::handle object)
{
    return {new py::object(py::reinterpret_borrow<py::object>(object)), &release_box<py::object>};
}

shared_py_object<py::array> share_py_array(py::array array)
{
    return {new py::array(std::move(array)), &release_box<py::array>};
}

} // namespace py_core
