// The extension's entry point: the interpreter calls PyInit__morvenic on import.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>

#include "morvenic_api_py/module/module_body.hpp"
#include "py_core/interpreter_version.hpp"

namespace py = pybind11;

namespace {

PyModuleDef module_definition{};

// Set while the module body runs. The body imports other modules (numpy,
// and through it numpy.random, which imports `secrets`); when one of those
// resolves to a user's file that imports this module, the interpreter calls
// the entry point again before the first call has returned. That call must
// fail as an import error rather than enter the body a second time, whose
// function-local statics are still being initialized.
std::atomic<bool> importing{false};

// Clears the flag however the body ends.
struct importing_scope {
    importing_scope(const importing_scope&) = delete;
    importing_scope& operator=(const importing_scope&) = delete;
    importing_scope() = default;
    ~importing_scope() { importing.store(false); }
};

constexpr const char* reentered_message =
    "The module _morvenic is being imported already: a module that its import loads imported it again "
    "(a file of yours named like a standard module, such as secrets.py, does this)";

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__morvenic()
{
    if (auto mismatch = py_core::interpreter_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    if (importing.exchange(true)) {
        PyErr_SetString(PyExc_ImportError, reentered_message);
        return nullptr;
    }
    const importing_scope scope;
    py::detail::get_internals();
    auto module = py::module_::create_extension_module("_morvenic", nullptr, &module_definition);
    try {
        morvenic_api_py::module_body(module);
        return module.release().ptr();
    } catch (py::error_already_set& error) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
