#include "py_core/impl/numpy_view.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nd/values/exceptions.hpp"
#include "py_core/exception.hpp"
#include "py_core/impl/plain_values.hpp"

namespace py = pybind11;

namespace py_core::impl {

namespace {

// The capsule that is a view's base object owns this copy of the array. Its
// destructor only releases the copy: it never calls into Python, so a view
// that is released while the interpreter finalises is safe.
void destroy_kept_array(void* kept) noexcept
{
    delete static_cast<nd::array*>(kept);
}

void clear_writeable(py::array& view)
{
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

} // namespace

py::dtype numpy_element_type(nd::dtype d)
{
    switch (d) {
    case nd::dtype::boolean: return py::dtype::of<bool>();
    case nd::dtype::uint8: return py::dtype::of<std::uint8_t>();
    case nd::dtype::uint16: return py::dtype::of<std::uint16_t>();
    case nd::dtype::uint32: return py::dtype::of<std::uint32_t>();
    case nd::dtype::uint64: return py::dtype::of<std::uint64_t>();
    case nd::dtype::int8: return py::dtype::of<std::int8_t>();
    case nd::dtype::int16: return py::dtype::of<std::int16_t>();
    case nd::dtype::int32: return py::dtype::of<std::int32_t>();
    case nd::dtype::int64: return py::dtype::of<std::int64_t>();
    case nd::dtype::float32: return py::dtype::of<float>();
    case nd::dtype::float64: return py::dtype::of<double>();
    case nd::dtype::float16: return py::dtype("float16");
    case nd::dtype::bfloat16: return py::dtype("<V2");
    case nd::dtype::int128: return py::dtype("O");
    default: break;
    }
    throw nd::unknown_dtype();
}

namespace {

// A read-only numpy array over the elements of `dense`, whose memory lives
// at least as long as `base` does. Takes the reference of `base`, also on
// failure.
py::array view_with_base(const nd::array& dense, py::object base)
{
    auto element_type = numpy_element_type(dense.dtype());
    const icm::shape& shape = dense.shape();
    const auto ndim = shape.size();
    const auto item_size = static_cast<py::ssize_t>(element_type.itemsize());
    const auto bytes = dense.data();
    // Extents and row-major steps on the stack for the usual ranks; a rank
    // numpy refuses still reaches numpy, which raises as it does for any.
    constexpr std::size_t usual_rank = 8;
    std::array<py::ssize_t, 2 * usual_rank> inline_steps{};
    std::vector<py::ssize_t> wide_steps;
    py::ssize_t* extents = inline_steps.data();
    if (ndim > usual_rank) {
        wide_steps.resize(2 * ndim);
        extents = wide_steps.data();
    }
    py::ssize_t* strides = extents + ndim;
    py::ssize_t count = 1;
    py::ssize_t step = item_size;
    for (auto i = ndim; i-- > 0;) {
        extents[i] = shape[i];
        strides[i] = step;
        step *= extents[i];
        count *= extents[i];
    }
    if (static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(item_size) > bytes.size()) {
        throw py_core::exception("Array data of " + std::to_string(bytes.size()) + " bytes is shorter than its shape " +
                                 shape.to_string() + " needs.");
    }
    void* pointer = const_cast<std::uint8_t*>(bytes.data());
    // Made through numpy's own constructor at its final shape, read-only
    // from the start (no writeable flag asked for): numpy works out the
    // contiguity and alignment flags itself. It takes the element type's
    // reference, and setting the base takes the base's, also on failure.
    auto& api = py::detail::npy_api::get();
    auto view = py::reinterpret_steal<py::array>(
        api.PyArray_NewFromDescr_(api.PyArray_Type_, element_type.release().ptr(), static_cast<int>(ndim), extents,
                                  strides, pointer, 0, nullptr));
    if (!view) {
        throw py::error_already_set();
    }
    if (api.PyArray_SetBaseObject_(view.ptr(), base.release().ptr()) != 0) {
        throw py::error_already_set();
    }
    return view;
}

} // namespace

py::array numpy_view(const nd::array& dense)
{
    // The copy shares the array's implementation; an inline scalar's bytes
    // live inside the copy itself, so the view is taken of the copy.
    auto kept = std::make_unique<nd::array>(dense);
    const nd::array& view_of = *kept;
    py::capsule owner(kept.get(), &destroy_kept_array);
    kept.release();
    return view_with_base(view_of, std::move(owner));
}

py::array numpy_view(const nd::array& dense, py::handle base)
{
    return view_with_base(dense, py::reinterpret_borrow<py::object>(base));
}

namespace {

// Through decimal text, so that values beyond 64 bits stay exact.
PyObject* new_python_int(__int128 value)
{
    const auto text = int128_text(value);
    PyObject* number = PyLong_FromString(text.c_str(), nullptr, 10);
    if (number == nullptr) {
        throw py::error_already_set();
    }
    return number;
}

} // namespace

py::object int128_scalar(const nd::array& dense)
{
    const auto bytes = dense.data();
    if (bytes.size() < sizeof(__int128)) {
        throw py_core::exception("Array data of " + std::to_string(bytes.size()) +
                                 " bytes is shorter than one int128 value.");
    }
    __int128 value;
    std::memcpy(&value, bytes.data(), sizeof(value));
    return py::reinterpret_steal<py::object>(new_python_int(value));
}

py::array int128_object_array(const nd::array& dense)
{
    const auto shape = dense.shape();
    if (shape.size() != 1) {
        throw py::value_error("array has incorrect number of dimensions: " + std::to_string(shape.size()) +
                              "; expected 1");
    }
    const auto count = static_cast<py::ssize_t>(shape[0]);
    const auto bytes = dense.data();
    if (static_cast<std::uint64_t>(count) * sizeof(__int128) > bytes.size()) {
        throw py_core::exception("Array data of " + std::to_string(bytes.size()) + " bytes is shorter than its shape " +
                                 shape.to_string() + " needs.");
    }
    py::array result(py::dtype("O"), std::vector<py::ssize_t>{count});
    auto** slots = static_cast<PyObject**>(result.mutable_data());
    for (py::ssize_t i = 0; i < count; ++i) {
        __int128 value;
        std::memcpy(&value, bytes.data() + i * sizeof(__int128), sizeof(value));
        PyObject* number = new_python_int(value);
        Py_XDECREF(slots[i]);
        slots[i] = number;
    }
    clear_writeable(result);
    return result;
}

} // namespace py_core::impl
