/*
 * Keeps credentials out of Python error messages in two ways. The caster checks the dict itself
 * and raises its own TypeError, built by credentials_refusal from type names and keys, so a bad
 * credentials argument never reaches pybind11's listing of arguments. When a different argument is
 * the bad one, that listing would still print the credentials; for this, a walk over the finished
 * module swaps the C entry of the functions concerned for one that calls pybind11's and rewrites
 * its error. The walk records pybind11's entry in a process-wide pointer, which must be set before
 * a swapped function runs.
 */
#include "morvenic_api_py/storage/credentials_argument.hpp"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

std::string type_name(py::handle value)
{
    return Py_TYPE(value.ptr())->tp_name;
}

} // namespace

// Reports the first offending entry in dict order. For {"a": 1} the result is "Credentials must be
// a dict of str to str: the value of 'a' is of type int."
std::string credentials_refusal(py::handle src)
{
    constexpr const char* prefix = "Credentials must be a dict of str to str";
    if (!PyDict_Check(src.ptr())) {
        return fmt::format("{}, not {}.", prefix, type_name(src));
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next lends its references, and the dict must not change during the loop; the checks
    // below only look at types and read text.
    while (PyDict_Next(src.ptr(), &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            return fmt::format("{}: a key is of type {}.", prefix, type_name(key));
        }
        if (!PyUnicode_Check(value)) {
            // The key is a name, never a secret; the value is not shown.
            Py_ssize_t size = 0;
            // The pointer belongs to the str object. Passing the size on keeps a key with an
            // embedded zero byte whole.
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (text == nullptr) {
                PyErr_Clear();
                return fmt::format("{}: the value of a key is of type {}.", prefix, type_name(value));
            }
            return fmt::format("{}: the value of '{}' is of type {}.", prefix, std::string_view(text, size),
                               type_name(value));
        }
    }
    // Reached when each entry has the right types, an empty dict included: the general rule is all
    // there is to say.
    return fmt::format("{}.", prefix);
}

namespace {

using dispatch_entry = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// The binding library's own call entry, the same for all its functions.
dispatch_entry library_entry = nullptr;

// Matches anywhere in the name and minds case: "creds" and "src_creds" both match, "Creds" does
// not.
bool names_credentials(std::string_view name)
{
    return name.find("creds") != std::string_view::npos;
}

// Finds pybind11's record behind a C function, or null for a function of another origin. pybind11
// keeps the record in a capsule as the function's self; the capsule's kind is checked before the
// pointer is read, as other libraries may store capsules there too.
const py::detail::function_record* record_of(PyObject* function)
{
    if (!PyCFunction_Check(function)) {
        return nullptr;
    }
    PyObject* self = PyCFunction_GET_SELF(function);
    if (self == nullptr || !PyCapsule_CheckExact(self)) {
        return nullptr;
    }
    const auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) {
        return nullptr;
    }
    return capsule.get_pointer<py::detail::function_record>();
}

// Whether positional argument `position` of a call of `head`'s overloads is
// a credentials parameter.
bool credentials_position(const py::detail::function_record* head, std::size_t position)
{
    // An overload without named arguments has an empty `args`, hence the size check. One matching
    // overload is enough, since the refused call could have been meant for it.
    for (auto* r = head; r != nullptr; r = r->next) {
        if (position < r->args.size() && r->args[position].name != nullptr &&
            names_credentials(r->args[position].name)) {
            return true;
        }
    }
    return false;
}

std::string shown(py::handle value, bool hide)
{
    // Dicts are hidden whatever the parameter's name, because credentials passed in the wrong
    // position would not be recognised by it.
    if (hide || PyDict_Check(value.ptr())) {
        return "<hidden>";
    }
    // repr runs Python code that may raise. A fixed text stands in, so one bad argument does not
    // spoil the whole list.
    try {
        return py::repr(value);
    } catch (const py::error_already_set&) {
        return "<repr raised Error>";
    }
}

// The arguments of a refused call as the binding library lists them, with
// credentials and dicts hidden.
std::string invoked_with(const py::detail::function_record* head, PyObject* args, PyObject* kwargs)
{
    std::string out;
    const auto given = py::reinterpret_borrow<py::tuple>(args);
    // A constructor's first argument is the object still being built, so it is left out. `i` keeps
    // counting from the full tuple, which matches the records, where "self" takes position 0.
    const std::size_t first = head->is_constructor ? 1 : 0;
    for (std::size_t i = first; i < given.size(); ++i) {
        if (i > first) {
            out += ", ";
        }
        out += shown(given[i], credentials_position(head, i));
    }
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        if (given.size() > first) {
            out += "; ";
        }
        out += "kwargs: ";
        bool at_first = true;
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
            if (!at_first) {
                out += ", ";
            }
            at_first = false;
            const auto name = py::str(key).cast<std::string>();
            out += name + "=" + shown(value, names_credentials(name));
        }
    }
    return out;
}

// Stands in for pybind11's entry and has to behave the same in all other respects: results and
// other errors pass through untouched, and a null return leaves exactly one Python error set.
PyObject* hiding_entry(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* result = library_entry(self, args, kwargs);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        return result;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Fetched errors may hold a bare message instead of an exception object; normalizing makes
    // `value` an instance, so that str() gives its text.
    PyErr_NormalizeException(&type, &value, &traceback);
    auto error = py::reinterpret_steal<py::object>(value);
    auto error_type = py::reinterpret_steal<py::object>(type);
    auto error_traceback = py::reinterpret_steal<py::object>(traceback);
    std::string message;
    try {
        message = py::str(error).cast<std::string>();
    } catch (const py::error_already_set&) {
        PyErr_SetString(PyExc_TypeError, "incompatible function arguments");
        return nullptr;
    }
    constexpr std::string_view marker = "\nInvoked with: ";
    const auto at = message.find(marker);
    // Only pybind11's own refusal has both texts. Another TypeError, such as one raised by the
    // function's body, is put back with its traceback; PyErr_Restore takes over the references,
    // hence the releases.
    if (message.find("(): incompatible ") == std::string::npos || at == std::string::npos) {
        PyErr_Restore(error_type.release().ptr(), error.release().ptr(), error_traceback.release().ptr());
        return nullptr;
    }
    const auto* head = static_cast<py::detail::function_record*>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    // Without the record the arguments cannot be matched to names, so the message ends before the
    // list. The failed capsule lookup set an error of its own, which is cleared first.
    if (head == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, message.substr(0, at).c_str());
        return nullptr;
    }
    try {
        message = message.substr(0, at + marker.size()) + invoked_with(head, args, kwargs);
    } catch (const py::error_already_set&) {
        message = message.substr(0, at);
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

// Walks modules, then classes, then functions, depth first. `seen` ends the recursion where
// objects refer back to each other, as a class reachable from its own attributes does.
void visit(py::handle object, const std::string& root, std::unordered_set<PyObject*>& seen)
{
    if (!seen.insert(object.ptr()).second) {
        return;
    }
    if (PyModule_Check(object.ptr())) {
        const auto name = py::str(object.attr("__name__")).cast<std::string>();
        // The dot keeps out mere namesakes: with root "pkg", "pkg.storage" is entered and
        // "pkgtools" is not. Imported modules are thereby left alone.
        if (name != root && name.rfind(root + ".", 0) != 0) {
            return;
        }
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(object.ptr()))) {
            visit(value, root, seen);
        }
        return;
    }
    if (PyType_Check(object.ptr())) {
        const auto* type = reinterpret_cast<PyTypeObject*>(object.ptr());
        const auto owner = py::str(object.attr("__module__")).cast<std::string>();
        if (type->tp_dict == nullptr || (owner != root && owner.rfind(root + ".", 0) != 0)) {
            return;
        }
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
            visit(value, root, seen);
        }
        return;
    }
    // pybind11 wraps methods in an instancemethod object; the C function with the record lies
    // beneath it.
    if (PyInstanceMethod_Check(object.ptr())) {
        visit(PyInstanceMethod_GET_FUNCTION(object.ptr()), root, seen);
        return;
    }
    const auto* head = record_of(object.ptr());
    if (head == nullptr || head->def == nullptr) {
        return;
    }
    bool takes_credentials = false;
    for (auto* r = head; r != nullptr && !takes_credentials; r = r->next) {
        for (const auto& a : r->args) {
            takes_credentials = takes_credentials || (a.name != nullptr && names_credentials(a.name));
        }
    }
    // Overloads share one method definition, so a single credentials parameter in the chain is
    // reason to swap the entry for all of them. An entry already swapped is skipped: recording it
    // as library_entry would make hiding_entry call itself without end.
    auto* entry = reinterpret_cast<dispatch_entry>(reinterpret_cast<void (*)()>(head->def->ml_meth));
    if (!takes_credentials || entry == &hiding_entry) {
        return;
    }
    if (library_entry == nullptr) {
        library_entry = entry;
    }
    // hiding_entry forwards to one stored pointer, so a function with a different entry must keep
    // its own.
    if (entry != library_entry) {
        return;
    }
    // Existing function objects point to this definition and read the entry at call time, so the
    // swap also reaches references taken earlier.
    head->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hiding_entry));
}

} // namespace

void hide_credentials_in_argument_errors(py::module_& module)
{
    std::unordered_set<PyObject*> seen;
    visit(module, py::str(module.attr("__name__")).cast<std::string>(), seen);
}

} // namespace morvenic_api_py

namespace pybind11::detail {

// Throws instead of returning false: false would make pybind11 try the next overload and finally
// list the arguments itself. A refusal here therefore ends overload resolution.
bool type_caster<morvenic_api_py::credentials_argument>::load(handle src, bool)
{
    if (!src || !PyDict_Check(src.ptr())) {
        throw py::type_error(morvenic_api_py::credentials_refusal(src));
    }
    morvenic_api_py::credentials_argument out;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(src.ptr(), &position, &key, &item)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(item)) {
            throw py::type_error(morvenic_api_py::credentials_refusal(src));
        }
        Py_ssize_t key_size = 0;
        Py_ssize_t item_size = 0;
        const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
        const char* item_text = key_text == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(item, &item_size);
        if (item_text == nullptr) {
            // Text that cannot be UTF-8 (lone surrogates): the codec's error
            // would quote the text, so it is replaced by one without it.
            PyErr_Clear();
            throw py::type_error("Credentials must be a dict of str to str encodable as UTF-8.");
        }
        out.insert_or_assign(std::string(key_text, key_size), std::string(item_text, item_size));
    }
    // Assigned only once the whole dict has been read, so a refusal halfway leaves no partial map
    // in the caster.
    value = std::move(out);
    return true;
}

// Builds a new dict with the values in clear; the hiding applies to error messages only.
handle type_caster<morvenic_api_py::credentials_argument>::cast(const morvenic_api_py::credentials_argument& src,
                                                                return_value_policy, handle)
{
    py::dict out;
    for (const auto& [key, item] : src) {
        out[py::str(key)] = py::str(item);
    }
    return out.release();
}

} // namespace pybind11::detail
