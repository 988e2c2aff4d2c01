/*
 * Turns native exceptions into Python ones by two routes: translators that set the Python error as
 * an exception leaves a binding, and a converter that returns an exception object for futures. A
 * translator claims an exception by setting the error and returning; one that it lets escape goes
 * to the next translator in pybind11's list, where the latest registered comes first. Both routes
 * build their messages through the same text helpers, so undecodable bytes do not lose the
 * message.
 */
#include "py_core/exception_types.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/out_of_memory.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

void translate_missing_key(std::exception_ptr error)
{
    // An exception of another type matches no handler and leaves this function, which is how
    // pybind11 moves on to the next translator.
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const storage::storage_key_not_found& missing) {
        PyErr_SetObject(PyExc_KeyError, error_message(missing).ptr());
    }
}

// The types the binding library's own translator raises as something other
// than `RuntimeError` are rethrown to it unchanged.
void translate_runtime_error(std::exception_ptr error)
{
    // Handlers are tried from top to bottom, and the rethrown types also derive from
    // `std::exception`, so they must stand before the last one. A `std::out_of_range` is passed on
    // and ends as `IndexError`, while a plain `std::runtime_error` reaches the last handler.
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const base::out_of_memory& e) {
        PyErr_SetObject(PyExc_MemoryError, error_message(e).ptr());
    } catch (const std::domain_error&) {
        throw;
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::length_error&) {
        throw;
    } catch (const std::out_of_range&) {
        throw;
    } catch (const std::range_error&) {
        throw;
    } catch (const std::overflow_error&) {
        throw;
    } catch (const std::exception& e) {
        PyErr_SetObject(PyExc_RuntimeError, error_message(e).ptr());
    }
}

std::string type_name(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    // `__cxa_demangle` allocates its result with `malloc`, hence `std::free` as the deleter. The
    // returned string is a copy made before the buffer is freed.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : mangled;
}

} // namespace

py::str error_text(std::string_view text)
{
    // For example, the bytes `a`, 0xFF become the four-character escape `\xff` after the `a`.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    // The decoder returned a new reference, so it is taken over without another increment.
    return py::reinterpret_steal<py::str>(decoded);
}

py::str error_message(const std::exception& error)
{
    const std::string_view text = error.what();
    // A text such as " \n" has no other character, gives `npos` and counts as blank.
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return error_text(text);
    }
    return error_text("An error of type " + type_name(error) + " was raised without a message");
}

PyObject* define_exception_type(py::module_& module, const char* name, exception_type_slot& slot)
{
    if (slot.type == nullptr) {
        // `PyErr_NewException` needs a dotted name, module first.
        const std::string qualified = py::str(module.attr("__name__")).cast<std::string>() + "." + name;
        PyObject* created = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
        if (created == nullptr) {
            throw py::error_already_set();
        }
        // The slot keeps the creation's reference. A later call reuses this type, so `except`
        // clauses that already hold it still match.
        slot.type = created;
    }
    // Borrowing adds a reference of its own, so the slot's stays untouched when the attribute goes
    // away.
    module.attr(name) = py::reinterpret_borrow<py::object>(slot.type);
    return slot.type;
}

void register_key_error_translator()
{
    py::register_exception_translator(&translate_missing_key);
}

void register_runtime_error_translator()
{
    py::register_exception_translator(&translate_runtime_error);
}

py::object exception_to_runtime_error(std::exception_ptr error)
{
    try {
        if (error) {
            std::rethrow_exception(std::move(error));
        }
    } catch (const std::bad_alloc& e) {
        // As a binding's own call raises it.
        return py::reinterpret_borrow<py::object>(PyExc_MemoryError)(error_text(e.what()));
    } catch (const base::out_of_memory& e) {
        return py::reinterpret_borrow<py::object>(PyExc_MemoryError)(error_message(e));
    } catch (const std::exception& e) {
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error_message(e));
    } catch (...) {
    }
    // Reached by a null `error` as well as by a thrown object that is not a `std::exception`.
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error_text("Unknown Error"));
}

} // namespace py_core
