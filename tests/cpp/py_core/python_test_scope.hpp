#pragma once

// Runs Python checks against native conversion results inside the test
// process's embedded interpreter (started once for the whole executable).

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace python_test {

// Starts the interpreter unless another part of the executable already did;
// the caller then holds the interpreter lock on the test thread.
inline void ensure_interpreter()
{
    static std::unique_ptr<pybind11::scoped_interpreter> own;
    if (!Py_IsInitialized()) {
        own = std::make_unique<pybind11::scoped_interpreter>();
    }
}

// A fresh namespace with numpy imported as np and the given values bound.
class scope {
public:
    scope()
    {
        ensure_interpreter();
        globals_["__builtins__"] = pybind11::module_::import("builtins");
        globals_["np"] = pybind11::module_::import("numpy");
    }

    scope& bind(const char* name, pybind11::object value)
    {
        globals_[name] = std::move(value);
        return *this;
    }

    // Runs the code; a Python exception fails the test with its text.
    void run(const char* code)
    {
        try {
            pybind11::exec(code, globals_);
        } catch (pybind11::error_already_set& error) {
            ADD_FAILURE() << error.what() << "\nin:\n" << code;
        }
    }

    pybind11::object get(const char* name) { return globals_[name]; }

private:
    pybind11::dict globals_;
};

} // namespace python_test
