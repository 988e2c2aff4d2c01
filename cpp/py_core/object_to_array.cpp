#include "py_core/object_to_array.hpp"

#include <Python.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/values/dict.hpp"
#include "py_core/impl/int128_text_conversion.hpp"

namespace py_core {

namespace py = pybind11;

namespace {

// Each level of nesting counts against Python's recursion limit, so that a
// self-referencing or absurdly deep value ends in RecursionError instead of
// exhausting the native stack.
class nesting_level {
public:
    nesting_level()
    {
        if (Py_EnterRecursiveCall(" while converting a Python value to an array") != 0) {
            throw py::error_already_set();
        }
    }
    ~nesting_level() { Py_LeaveRecursiveCall(); }
    nesting_level(const nesting_level&) = delete;
    nesting_level& operator=(const nesting_level&) = delete;
};

bool is_bytes(py::handle value)
{
    return PyBytes_Check(value.ptr()) != 0;
}

template <typename Sequence>
bool all_items_bytes(const Sequence& items)
{
    for (const py::handle item : items) {
        if (!is_bytes(item)) {
            return false;
        }
    }
    return true;
}

// A list or tuple of texts only, as one block of their UTF-8 bytes, so that
// no row is made an array of its own; nothing for any other sequence.
template <typename Sequence>
std::optional<nd::array> texts_to_array(const Sequence& items)
{
    const auto count = items.size();
    if (count == 0) {
        return std::nullopt;
    }
    // The lengths of the texts are the bytes of their UTF-8 when they are
    // ASCII, and fewer than those otherwise: room for them is made at once
    // rather than by doubling (a copy and fresh pages each time).
    std::size_t least_bytes = 0;
    for (const py::handle item : items) {
        if (PyUnicode_Check(item.ptr()) == 0) {
            return std::nullopt;
        }
        if (PyUnicode_IS_READY(item.ptr())) {
            least_bytes += static_cast<std::size_t>(PyUnicode_GET_LENGTH(item.ptr()));
        }
    }
    nd::text_block_builder rows;
    rows.reserve(count, least_bytes);
    for (const py::handle item : items) {
        // An ASCII text is its own UTF-8, read where it lies.
        if (PyUnicode_IS_READY(item.ptr()) && PyUnicode_IS_COMPACT_ASCII(item.ptr())) {
            rows.push(std::string_view(static_cast<const char*>(PyUnicode_DATA(item.ptr())),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(item.ptr()))));
            continue;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            throw py::cast_error("Unable to convert a str value to UTF-8 text.");
        }
        rows.push(std::string_view(text, static_cast<std::size_t>(size)));
    }
    return rows.finish(nd::dtype::str);
}

template <typename Sequence>
nd::array items_to_array(const Sequence& items, numpy_buffers buffers)
{
    if (auto texts = texts_to_array(items)) {
        return *std::move(texts);
    }
    icm::vector<nd::array> arrays;
    arrays.reserve(items.size());
    for (const py::handle item : items) {
        arrays.push_back(object_to_array(item, buffers));
    }
    return nd::impl::make_dynamic_array(std::move(arrays));
}

// A dictionary key's text; keys of other types raise the binding library's
// cast error.
std::string key_text(py::handle key)
{
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            throw py::cast_error("Unable to convert a dictionary key to UTF-8 text.");
        }
        return {text, static_cast<std::size_t>(size)};
    }
    if (PyBytes_Check(key.ptr())) {
        return {PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr()))};
    }
    if (PyByteArray_Check(key.ptr())) {
        return {PyByteArray_AS_STRING(key.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(key.ptr()))};
    }
    throw py::cast_error("Unable to cast a dictionary key of type " + std::string(py::str(key.get_type())) +
                         " to text: keys must be str, bytes or bytearray.");
}

nd::array dict_to_array(const py::dict& values, numpy_buffers buffers)
{
    nd::dict::byte_ordered_map map;
    for (const auto& [key, value] : values) {
        nd::array converted = object_to_array(value, buffers);
        map.insert_or_assign(key_text(key), std::move(converted));
    }
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
}

nd::array str_to_array(py::handle value)
{
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        throw py::cast_error("Unable to convert a str value to UTF-8 text.");
    }
    return nd::make_string_array(std::string(text, static_cast<std::size_t>(size)));
}

nd::array int_to_array(py::handle value)
{
    const auto bits = value.attr("bit_length")().cast<long long>();
    if (bits <= 63) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (small == -1 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        // A subclass may report a bit length its value does not have: such a
        // value takes the wide path rather than being cut.
        if (overflow == 0) {
            return nd::array(static_cast<std::int64_t>(small));
        }
    }
    return nd::array(impl::python_int_to_int128(value));
}

// numpy's array of an object's "array" attribute: an ndarray as it is,
// anything else converted by numpy (numpy's errors propagate).
py::array numpy_array_of(py::handle attribute)
{
    if (py::isinstance<py::array>(attribute)) {
        return py::reinterpret_borrow<py::array>(attribute);
    }
    return py::module_::import("numpy").attr("asarray")(attribute).cast<py::array>();
}

// A numpy scalar whose item() is a scalar of its own type again (numpy's long
// double keeps its precision that way): a real number that float64 holds
// becomes a float64 scalar; one beyond its range, and any other such value,
// is refused rather than cut.
nd::array item_without_python_form(py::handle item)
{
    const py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(item, numpy.attr("floating"))) {
        const double converted = PyFloat_AsDouble(item.ptr());
        if (converted == -1.0 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        if (!std::isinf(converted) || item.equal(py::float_(converted))) {
            return nd::array(converted);
        }
        throw exception("Python value does not fit in float64: " + std::string(py::str(item)));
    }
    throw unsupported_python_type(py::str(item));
}

} // namespace

nd::array object_to_array(py::handle value)
{
    return object_to_array(value, numpy_buffers::snapshot);
}

nd::array object_to_array(py::handle value, numpy_buffers buffers)
{
    const nesting_level level;
    PyObject* const object = value.ptr();
    if (is_bytes(value)) {
        return bytes_to_array(value);
    }
    if (PyList_Check(object) && PyList_GET_SIZE(object) > 0 &&
        all_items_bytes(py::reinterpret_borrow<py::list>(value))) {
        return bytes_to_array(value);
    }
    if (PyTuple_Check(object) && all_items_bytes(py::reinterpret_borrow<py::tuple>(value))) {
        return bytes_to_array(value);
    }
    if (py::isinstance<py::array>(value)) {
        auto array = py::reinterpret_borrow<py::array>(value);
        if (array.ndim() >= 1) {
            return numpy_to_array(value, py::none(), buffers);
        }
    }
    if (PyUnicode_Check(object)) {
        return str_to_array(value);
    }
    if (PyList_Check(object)) {
        return items_to_array(py::reinterpret_borrow<py::list>(value), buffers);
    }
    if (PyTuple_Check(object)) {
        return items_to_array(py::reinterpret_borrow<py::tuple>(value), buffers);
    }
    if (PyDict_Check(object)) {
        return dict_to_array(py::reinterpret_borrow<py::dict>(value), buffers);
    }
    if (py::isinstance<nd::dict>(value)) {
        return nd::impl::scalar_array::make_holder(value.cast<const nd::dict&>());
    }
    if (PyBool_Check(object)) {
        return nd::array(object == Py_True);
    }
    if (PyLong_Check(object)) {
        return int_to_array(value);
    }
    if (PyFloat_Check(object)) {
        return nd::array(PyFloat_AsDouble(object));
    }
    if (value.is_none()) {
        return nd::impl::make_none_array(0, nd::dtype::unknown);
    }
    if (py::hasattr(value, "array")) {
        return object_to_array(numpy_array_of(value.attr("array")), buffers);
    }
    if (py::hasattr(value, "item")) {
        py::object item = value.attr("item")();
        if (Py_TYPE(item.ptr()) == Py_TYPE(object)) {
            return item_without_python_form(item);
        }
        return object_to_array(item, buffers);
    }
    throw unsupported_python_type(py::str(value));
}

nd::array bytes_to_array(py::handle value)
{
    PyObject* const object = value.ptr();
    if (is_bytes(value)) {
        return nd::make_buffer_array(bytes_to_memory_buffer(value), nd::dtype::bytes);
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        icm::vector<nd::array> arrays;
        arrays.reserve(items.size());
        for (const py::handle item : items) {
            arrays.push_back(bytes_to_array(item));
        }
        return nd::impl::make_dynamic_array(std::move(arrays));
    }
    return nd::array();
}

base::read_buffer bytes_to_memory_buffer(py::handle value)
{
    PyObject* const object = value.ptr();
    if (object != nullptr && PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        return {data, static_cast<std::size_t>(PyBytes_GET_SIZE(object)), share_py_object(value)};
    }
    if (object != nullptr && PyUnicode_Check(object)) {
        // The UTF-8 form is cached in the str object and lives as long as it.
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (text == nullptr) {
            PyErr_Clear();
            throw py::cast_error("Unable to convert a str value to UTF-8 text.");
        }
        return {reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(size), share_py_object(value)};
    }
    if (object != nullptr && PyByteArray_Check(object)) {
        // A bytearray may be resized (moving its memory) or written while the
        // buffer is in use: take its bytes as they are now.
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
        return base::read_buffer::copy_of(
            std::span<const std::uint8_t>(data, static_cast<std::size_t>(PyByteArray_GET_SIZE(object))));
    }
    throw py::cast_error("Unable to cast Python instance to a memory buffer: bytes, str or bytearray expected.");
}

} // namespace py_core
