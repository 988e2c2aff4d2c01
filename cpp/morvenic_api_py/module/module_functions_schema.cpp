/*
 * Turns a Python schema description into a map from column name to type. None gives an empty map,
 * a dict with string keys is read entry by entry, and a Pydantic model class is read through its
 * fields. Both non-empty forms pass each column's description through python_to_type.
 */
#include <string>

#include <pybind11/pybind11.h>

#include "morvenic_api_py/module/module_functions.hpp"
#include "py_core/python_to_type.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// Also true for an empty dict, so {} gives an empty schema instead of a type error.
bool all_keys_are_str(const py::dict& entries)
{
    for (auto item : entries) {
        if (!py::isinstance<py::str>(item.first)) {
            return false;
        }
    }
    return true;
}

// A class whose method resolution order names "BaseModel".
bool is_pydantic_model_class(py::handle candidate)
{
    // Instances are turned away here: a model object is not accepted in place of its class.
    if (!PyType_Check(candidate.ptr())) {
        return false;
    }
    try {
        py::object mro = py::getattr(candidate, "__mro__", py::none());
        if (mro.is_none()) {
            return false;
        }
        for (auto base : mro) {
            py::object name = py::getattr(base, "__name__", py::none());
            if (!name.is_none() && py::isinstance<py::str>(name) && name.cast<std::string>() == "BaseModel") {
                return true;
            }
        }
    } catch (py::error_already_set& error) {
        // A Python error during the lookup is printed and counts as "not a model", so
        // python_to_schema then raises its own type error.
        py::print("Error in is_pydantic_model_class:", error.what());
    }
    return false;
}

} // namespace

morvenic_api::schema_map python_to_schema(py::handle schema)
{
    morvenic_api::schema_map columns;
    if (schema.is_none()) {
        return columns;
    }
    if (py::isinstance<py::dict>(schema)) {
        // The isinstance test above justifies this unchecked conversion.
        auto entries = py::reinterpret_borrow<py::dict>(schema);
        if (all_keys_are_str(entries)) {
            for (auto [name, description] : entries) {
                columns.insert_or_assign(name.cast<std::string>(), py_core::python_to_type(description));
            }
            return columns;
        }
    }
    // A dict with a non-string key also ends up here and is rejected, since it is not a class.
    if (!is_pydantic_model_class(schema)) {
        throw py::type_error("Expecting Pydantic model class object");
    }
    auto fields = schema.attr("model_fields").cast<py::dict>();
    for (auto [name, field] : fields) {
        // Only the field's annotation sets the column type.
        columns.insert_or_assign(name.cast<std::string>(), py_core::python_to_type(field.attr("annotation")));
    }
    return columns;
}

} // namespace morvenic_api_py
