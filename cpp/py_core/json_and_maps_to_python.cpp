/*
 * Carries values between native code and Python: JSON trees become Python objects by recursion,
 * and string maps become dicts and are read back from mappings. The way back is lenient, since
 * entries whose key or value has no byte text are left out without an error. Everything here makes
 * or reads Python objects, so the caller must hold the interpreter lock.
 */
#include <optional>
#include <string>

#include "icm/json_wrapper/const_json.hpp"
#include "py_core/array_to_object.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

// A str as its UTF-8 bytes, a bytes object as its bytes; nothing for any
// other value (or a str that has no UTF-8 form).
std::optional<std::string> string_of(py::handle value)
{
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        // A str with a lone surrogate ends up here. The error Python has set must be cleared, or
        // it would surface in some later, unrelated call.
        if (text == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(text, static_cast<std::size_t>(size));
    }
    if (PyBytes_Check(value.ptr())) {
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value.ptr(), &bytes, &size) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(bytes, static_cast<std::size_t>(size));
    }
    return std::nullopt;
}

} // namespace

py::object json_to_python(const icm::const_json& value)
{
    using kind = icm::const_json::kind_type;
    switch (value.kind()) {
    case kind::null: return py::none();
    case kind::false_value: return py::bool_(false);
    case kind::true_value: return py::bool_(true);
    case kind::number:
        // The integer forms are tried before the double, which is exact only up to 2^53:
        // 9007199254740993 read as a double would turn into 9007199254740992.
        if (value.is_uint64()) {
            return py::int_(value.get_uint64());
        }
        if (value.is_int64()) {
            return py::int_(value.get_int64());
        }
        return py::float_(value.get_double());
    case kind::string: {
        const auto text = value.get_string();
        return py::str(text.data(), text.size());
    }
    case kind::array: {
        const auto count = value.size();
        // The list starts with empty slots, so the loop has to fill each one before the list is
        // handed out.
        py::list result(count);
        for (std::size_t i = 0; i < count; ++i) {
            result[i] = json_to_python(value[i]);
        }
        return result;
    }
    case kind::object: {
        py::dict result;
        for (const auto& [key, member] : value.members()) {
            // Should a key occur twice among the members, the later one replaces the earlier.
            result[py::str(key.data(), key.size())] = json_to_python(member);
        }
        return result;
    }
    }
    return py::none();
}

py::dict string_map_to_python(const std::map<std::string, std::string, std::less<>>& map)
{
    py::dict result;
    for (const auto& [key, value] : map) {
        // Keys end at their first zero byte; values keep every byte.
        result[py::str(key.c_str())] = py::str(value.data(), value.size());
    }
    return result;
}

std::map<std::string, std::string, std::less<>> python_to_string_map(py::handle mapping)
{
    // A dict is used as it is, without a copy. Anything else goes through Python's `dict(...)`,
    // which also takes a sequence of pairs and raises for what it cannot convert.
    const py::dict entries = PyDict_Check(mapping.ptr()) ? py::reinterpret_borrow<py::dict>(mapping)
                                                         : py::dict(py::reinterpret_borrow<py::object>(mapping));
    std::map<std::string, std::string, std::less<>> result;
    for (const auto& [key, value] : entries) {
        if (value.is_none()) {
            continue;
        }
        auto value_text = string_of(value);
        if (!value_text) {
            continue;
        }
        auto key_text = string_of(key);
        if (!key_text) {
            continue;
        }
        // The keys "a" and b"a" are distinct in Python but give the same native key; the entry
        // that comes later in the dict wins.
        result.insert_or_assign(std::move(*key_text), std::move(*value_text));
    }
    return result;
}

} // namespace py_core
