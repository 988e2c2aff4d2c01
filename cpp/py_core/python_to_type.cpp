/*
 * Resolves a Python description of a column type by trying its possible forms in order: text,
 * class, wrapped native type, generic alias, and last a callable to invoke. python_to_type does
 * this for a whole description, list_element_type for the argument of a list alias. The latter and
 * list_annotation_to_type call each other, so nested lists resolve from the innermost element
 * outwards. Callables come last because classes and generic aliases can be called too: list[int]()
 * would just make an empty list.
 */
#include "py_core/python_to_type.hpp"

#include <Python.h>

#include <string>

#include <pybind11/pybind11.h>

#include "icm/vector.hpp"
#include "py_core/object_to_array.hpp"

namespace py_core {

namespace py = pybind11;

namespace {

bool is_class(py::handle value)
{
    return PyType_Check(value.ptr()) != 0;
}

std::string class_name(py::handle cls)
{
    return py::str(cls.attr("__name__"));
}

std::string text_of(py::handle value)
{
    return py::str(value);
}

// The element type a list annotation's argument names.
nd::type list_element_type(py::handle argument)
{
    if (PyUnicode_Check(argument.ptr())) {
        return morvenic_core::parse_dtype_name(text_of(argument));
    }
    if (is_class(argument)) {
        return morvenic_core::parse_dtype_name(class_name(argument));
    }
    if (py::isinstance<nd::type>(argument)) {
        return argument.cast<const nd::type&>();
    }
    if (auto nested = list_annotation_to_type(argument)) {
        return *std::move(nested);
    }
    // Only an nd::type result counts here. A factory that returns a morvenic_core::type, which
    // python_to_type accepts, ends in the throw below.
    if (PyCallable_Check(argument.ptr()) != 0) {
        const py::object made = argument();
        if (py::isinstance<nd::type>(made)) {
            return made.cast<const nd::type&>();
        }
    }
    throw unsupported_python_type(text_of(argument));
}

} // namespace

std::optional<std::pair<py::object, py::tuple>> generic_alias_parts(py::handle value)
{
    const auto parts = [&]() -> std::pair<py::object, py::tuple> {
        py::object arguments = value.attr("__args__");
        if (!py::isinstance<py::tuple>(arguments)) {
            return {value.attr("__origin__"), py::make_tuple(arguments)};
        }
        // The type check above makes this steal valid: release() hands over the one reference
        // held, so the count stays balanced.
        return {value.attr("__origin__"), py::reinterpret_steal<py::tuple>(arguments.release())};
    };
    const py::module_ types = py::module_::import("types");
    // Both alias classes are looked up with hasattr first, as a Python version may lack either.
    // list[int] is matched here, typing.List[int] by the typing check below.
    if (py::hasattr(types, "GenericAlias") && py::isinstance(value, types.attr("GenericAlias"))) {
        return parts();
    }
    const py::module_ typing = py::module_::import("typing");
    if (py::hasattr(typing, "_GenericAlias") && py::isinstance(value, typing.attr("_GenericAlias"))) {
        return parts();
    }
    return std::nullopt;
}

std::optional<nd::type> list_annotation_to_type(py::handle annotation)
{
    const auto parts = generic_alias_parts(annotation);
    if (!parts) {
        return std::nullopt;
    }
    const auto& [origin, arguments] = *parts;
    const py::handle builtin_list = reinterpret_cast<PyObject*>(&PyList_Type);
    // typing.List[int] also has the builtin list as its origin, so this one comparison covers both
    // spellings.
    if (!origin.equal(builtin_list)) {
        throw unsupported_python_type(text_of(annotation));
    }
    // An alias without arguments ends in Python's IndexError.
    const nd::type element = list_element_type(arguments[0]);
    // The list's own dimension goes in front of the element's. For list[list[int]] the inner call
    // gives int64 with [unknown], and this level makes it [unknown, unknown].
    icm::vector<std::int64_t> extents;
    extents.reserve(element.shape().size() + 1);
    extents.push_back(icm::shape::unknown_extent);
    extents.insert(extents.end(), element.shape().begin(), element.shape().end());
    return nd::type(element.scalar(), icm::shape::from_extents(extents.data(), extents.size()));
}

morvenic_core::type python_to_type(py::handle description)
{
    if (PyUnicode_Check(description.ptr())) {
        return morvenic_core::type_from_name(text_of(description));
    }
    if (is_class(description)) {
        return morvenic_core::type_from_name(class_name(description));
    }
    if (py::isinstance<nd::type>(description)) {
        return morvenic_core::type::make_generic(description.cast<const nd::type&>());
    }
    if (py::isinstance<morvenic_core::type>(description)) {
        return description.cast<const morvenic_core::type&>();
    }
    if (const auto parts = generic_alias_parts(description)) {
        const py::handle builtin_dict = reinterpret_cast<PyObject*>(&PyDict_Type);
        // The key and value arguments are not looked at: dict[str, int] gives the same type as the
        // name "dict".
        if (parts->first.equal(builtin_dict)) {
            return morvenic_core::type_from_name("dict");
        }
        // The dereference relies on generic_alias_parts having just recognised this same object:
        // the call either returns a value or throws for an origin other than list.
        return morvenic_core::type::make_generic(*list_annotation_to_type(description));
    }
    // Called without arguments. If the result is neither kind of type object, the error below
    // names the callable, not what it returned.
    if (PyCallable_Check(description.ptr()) != 0) {
        const py::object made = description();
        if (py::isinstance<nd::type>(made)) {
            return morvenic_core::type::make_generic(made.cast<const nd::type&>());
        }
        if (py::isinstance<morvenic_core::type>(made)) {
            return made.cast<const morvenic_core::type&>();
        }
    }
    throw unsupported_python_type(text_of(description));
}

} // namespace py_core
