#include "py_core/exception_types.hpp"

#include <new>
#include <string>
#include <string_view>

#include "storage/exceptions.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

void translate_missing_key(std::exception_ptr error)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const storage::storage_key_not_found& missing) {
        PyErr_SetObject(PyExc_KeyError, error_text(missing.what()).ptr());
    }
}

} // namespace

py::str error_text(std::string_view text)
{
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

PyObject* define_exception_type(py::module_& module, const char* name, exception_type_slot& slot)
{
    if (slot.type == nullptr) {
        const std::string qualified = py::str(module.attr("__name__")).cast<std::string>() + "." + name;
        PyObject* created = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
        if (created == nullptr) {
            throw py::error_already_set();
        }
        slot.type = created;
    }
    module.attr(name) = py::reinterpret_borrow<py::object>(slot.type);
    return slot.type;
}

void register_key_error_translator()
{
    py::register_exception_translator(&translate_missing_key);
}

py::object exception_to_runtime_error(std::exception_ptr error)
{
    std::string text = "Unknown Error";
    try {
        if (error) {
            std::rethrow_exception(std::move(error));
        }
    } catch (const std::bad_alloc& e) {
        // As a binding's own call raises it.
        return py::reinterpret_borrow<py::object>(PyExc_MemoryError)(error_text(e.what()));
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error_text(text));
}

} // namespace py_core
