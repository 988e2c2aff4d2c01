#include "morvenic_api_py/query/sqx_functions.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "nd/values/array.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/numpy_arrays.hpp"
#include "py_core/python_gate.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/functions_registries.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using python_function = py_core::shared_py_object<py::object>;

std::string upper_case(std::string name)
{
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

// One call of the Python function from a query's worker thread: takes the
// interpreter lock for the call only, converts the arguments and the result.
// A Python error leaves as pybind11::error_already_set, which the query
// carries back to whoever waits for it.
nd::array call_python(const python_function& function,
                      std::initializer_list<std::reference_wrapper<const nd::array>> args)
{
    py_core::python_call locked;
    if (!locked) {
        throw sqx::exception("A registered Python function was called while the interpreter is not running.");
    }
    // Every Python object below is released before the lock.
    py::tuple arguments(args.size());
    std::size_t position = 0;
    for (const nd::array& a : args) {
        py::object value = py_core::array_to_object(a);
        if (!value) {
            throw py::cast_error("Unable to convert call argument '" + std::to_string(position) + "' to Python object");
        }
        arguments[position++] = std::move(value);
    }
    const py::object result = (*function)(*arguments);
    return py_core::numpy_to_array(result);
}

sqx::external_function make_callable(const python_function& function, int parameters)
{
    switch (parameters) {
    case 0: return std::function<nd::array()>([function] { return call_python(function, {}); });
    case 1:
        return std::function<nd::array(const nd::array&)>(
            [function](const nd::array& x) { return call_python(function, {std::cref(x)}); });
    default:
        return std::function<nd::array(const nd::array&, const nd::array&)>(
            [function](const nd::array& a, const nd::array& b) {
                return call_python(function, {std::cref(a), std::cref(b)});
            });
    }
}

} // namespace

void registered_functions_handler::register_function(const py::function& function)
{
    // Attribute errors of objects without these (partial objects, built-in
    // functions) reach the caller as they are.
    auto name = function.attr("__name__").cast<std::string>();
    const int parameters = function.attr("__code__").attr("co_argcount").cast<int>();
    if (parameters < 0 || parameters > 2) {
        throw sqx::exception("SQX supports functions with up-to 2 parameters.");
    }
    const std::string key = upper_case(name);
    auto& registry = sqx::impl::global_functions_registry::instance();
    if (sqx::impl::functions_parser::builtin_functions().find(key) != nullptr && !registry.contains(key)) {
        throw sqx::exception("The function '" + key + "' is builtin function and can't be redefined.");
    }
    sqx::impl::user_function entry{static_cast<std::uint32_t>(parameters),
                                   make_callable(py_core::share_py_object(function), parameters), false};
    if (!registry.insert(key, std::move(entry))) {
        throw sqx::exception("The function with name '" + key + "' already exists.");
    }
    const std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
}

void registered_functions_handler::unregister_all()
{
    std::vector<std::string> names;
    {
        const std::lock_guard lock(mutex_);
        names.swap(names_);
    }
    auto& registry = sqx::impl::global_functions_registry::instance();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        try {
            registry.remove(*it);
        } catch (const sqx::exception&) {
            // Removed already by someone else: nothing left to release.
        }
    }
}

} // namespace morvenic_api_py
