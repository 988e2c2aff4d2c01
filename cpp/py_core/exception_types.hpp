#pragma once

// The Python exception types of the module and the translators that raise
// them for native errors escaping a binding. Everything here runs with the
// interpreter lock held: registration on the importing thread, translation on
// the thread that called into the module.

#include <Python.h>

#include <exception>
#include <string_view>

#include <pybind11/pybind11.h>

namespace py_core {

// The process-wide home of one exception type, filled the first time the
// module defines it (a second import of the module reuses it).
struct exception_type_slot {
    PyObject* type = nullptr; // owned for the rest of the process
};

// Creates the type `name` of the module (qualified by the module's
// `__name__`), with the built-in `Exception` as its only base, unless the
// slot already holds one; then stores it as the module attribute `name`.
// Raises the Python error of a failed creation.
PyObject* define_exception_type(pybind11::module_& module, const char* name, exception_type_slot& slot);

// The slot of the type that stands for native class `Native`.
template <typename Native>
exception_type_slot& slot_for() noexcept
{
    static exception_type_slot slot;
    return slot;
}

// The text of a native error as a Python str. Bytes that are not UTF-8 (a
// column name given as bytes, say) become backslash escapes: a strict
// decoding would fail and leave the exception without any message.
pybind11::str error_text(std::string_view text);

// The message of a native error as a Python str: its `what()` text as
// `error_text` gives it or, for an error whose text is empty or blank, a text naming
// its native type, so that no error reaches Python without a message.
pybind11::str error_message(const std::exception& error);

namespace impl {

template <typename Native>
void translate_to_slot(std::exception_ptr error)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const Native& native) {
        PyErr_SetObject(slot_for<Native>().type, error_message(native).ptr());
    }
}

} // namespace impl

// Defines the type `name` for `Native` and puts its translator at the front
// of the binding library's translator list: afterwards an escaping `Native`
// (or any class derived from it) is raised as that type with the native
// `what()` text, unless a translator registered later claims it first.
template <typename Native>
void define_translated_exception(pybind11::module_& module, const char* name)
{
    define_exception_type(module, name, slot_for<Native>());
    pybind11::register_exception_translator(&impl::translate_to_slot<Native>);
}

// Registers the translator of every standard exception that the binding
// library would raise as a plain `RuntimeError`: the same type, with the
// message of `error_message`, where the library's own translator drops a
// text that is not UTF-8 and keeps an empty one. The errors it raises as
// other types (`MemoryError`, `ValueError`, `IndexError`, ...) are left to
// it; a `base::out_of_memory` is raised as `MemoryError` with its text.
// Register first, so that every other translator is consulted before.
void register_runtime_error_translator();

// Puts the translator of a missing storage key at the front of the list: a
// `storage::storage_key_not_found` (or derived) is raised as the built-in
// `KeyError` whose one argument is the native `what()` text.
void register_key_error_translator();

// The error translator of the futures the bindings hand out: a lack of
// memory (`std::bad_alloc`, `base::out_of_memory`) becomes a `MemoryError`,
// any other standard exception a `RuntimeError`, each with its `what()`
// text, anything else a `RuntimeError` with "Unknown Error". Needs the
// interpreter lock.
pybind11::object exception_to_runtime_error(std::exception_ptr error);

} // namespace py_core
