// The extension's entry point: the interpreter calls PyInit__morvenic on import.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>

#include "morvenic_api_py/module_body.hpp"
#include "py_core/interpreter_version.hpp"

namespace py = pybind11;

namespace {

// Has static storage because the interpreter keeps using the definition after this function
// returns.
PyModuleDef module_definition{};

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__morvenic()
{
    // Checked before any pybind11 call, since those depend on the interpreter's binary layout.
    if (auto mismatch = py_core::interpreter_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    py::detail::get_internals();
    auto module = py::module_::create_extension_module("_morvenic", nullptr, &module_definition);
    try {
        morvenic_api_py::module_body(module);
        // Hands the reference to the interpreter; otherwise the wrapper's destructor would drop
        // it.
        return module.release().ptr();
    } catch (py::error_already_set& error) {
        // Keeps the original Python error as the cause of the ImportError.
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
