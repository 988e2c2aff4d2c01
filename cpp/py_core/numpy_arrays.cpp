/*
 * Turns Python values into nd::array values through numpy, and gives the numpy descriptor for a
 * dtype. numpy_to_array first has numpy produce a row-major array, then looks its descriptor up in
 * a table whose entry supplies the dtype and the factory for the matching array kind. A match is
 * either wrapped around numpy's own memory or, for a snapshot whose buffer could still change,
 * copied into memory the result owns. Everything else becomes int128 values or goes element by
 * element through object_to_array, which calls back into numpy_to_array for nested arrays. The
 * wrapped kind computes its bytes from the array pointer and the shape, and its views hold on to
 * the same shared array.
 */
#include "py_core/numpy_arrays.hpp"

#include <Python.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "async/copy_in_pieces.hpp"
#include "base/f16.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/exception.hpp"
#include "py_core/impl/int128_text_conversion.hpp"
#include "py_core/object_to_array.hpp"

namespace py_core {

namespace py = pybind11;

// ---- the in-place array kind ----------------------------------------------

template <typename T>
const nd::dtype py_array_with_shape<T>::element_dtype = nd::dtype_of_v<T>;

// Nothing is checked here: the array must already be row-major contiguous with elements of type T
// in native byte order. numpy_to_array ensures this by asking for c_style and by choosing the
// factory from the descriptor.
template <typename T>
py_array_with_shape<T>::py_array_with_shape(shared_py_object<py::array> array, shared_py_object<py::object> owner,
                                            icm::shape shape) noexcept
    : array_(std::move(array))
    , owner_(std::move(owner))
    , shape_(std::move(shape))
{
}

template <typename T>
const std::uint8_t* py_array_with_shape<T>::bytes() const noexcept
{
    // Reads the array object's data pointer field only: no Python call and
    // no reference count change, so any thread may do it.
    return static_cast<const std::uint8_t*>(array_->data());
}

template <typename T>
std::span<const std::uint8_t> py_array_with_shape<T>::data() const noexcept
{
    // Starting from 1 gives a zero-dimensional array its single element, while an extent of 0
    // makes the span empty. Shape (3, 4) of float gives 12 elements and 48 bytes.
    std::uint64_t count = 1;
    for (const auto extent : shape_) {
        count *= static_cast<std::uint64_t>(extent);
    }
    return {bytes(), static_cast<std::size_t>(count * sizeof(T))};
}

template <typename T>
template <typename U>
U py_array_with_shape<T>::raw(std::uint64_t i) const noexcept
{
    return nd::impl::read_raw<U>(bytes(), i);
}

// Views share the numpy array (not the second owner), so the buffer outlives
// every row, range and iterator handed out.
template <typename T>
nd::iterator py_array_with_shape<T>::begin() const
{
    return nd::impl::span_iterator(array_, bytes(), shape_, element_dtype);
}

// The end position is the start plus the whole byte size, so for shape (3, 4) of float it lies 48
// bytes after the first row, which is three rows of 16 bytes.
template <typename T>
nd::iterator py_array_with_shape<T>::end() const
{
    return nd::impl::span_iterator(array_, bytes() + data().size(), shape_, element_dtype);
}

template <typename T>
nd::array py_array_with_shape<T>::subscript(std::uint64_t i) const
{
    return nd::impl::span_subscript(array_, bytes(), shape_, element_dtype, i);
}

template <typename T>
nd::array py_array_with_shape<T>::range(std::uint64_t start, std::uint64_t stop) const
{
    return nd::impl::span_range(array_, bytes(), shape_, element_dtype, start, stop);
}

// The member templates are defined in this source file, so other sources can link only against the
// instances made here. An element type added to in_place_rows needs an instance too.
#define PY_ARRAY_INSTANCE(T)                                                                                           \
    template class py_array_with_shape<T>;                                                                             \
    ND_RAW_READS(py_array_with_shape<T>);

PY_ARRAY_INSTANCE(bool)
PY_ARRAY_INSTANCE(unsigned char)
PY_ARRAY_INSTANCE(signed char)
PY_ARRAY_INSTANCE(unsigned short)
PY_ARRAY_INSTANCE(short)
PY_ARRAY_INSTANCE(unsigned int)
PY_ARRAY_INSTANCE(int)
PY_ARRAY_INSTANCE(unsigned long)
PY_ARRAY_INSTANCE(long)
PY_ARRAY_INSTANCE(float)
PY_ARRAY_INSTANCE(double)
PY_ARRAY_INSTANCE(base::half)

#undef PY_ARRAY_INSTANCE

// ---- conversion -------------------------------------------------------------

namespace {

// numpy's type numbers of the element types read in place.
enum numpy_type_number : int {
    npy_bool = 0,
    npy_int8 = 1,
    npy_uint8 = 2,
    npy_int16 = 3,
    npy_uint16 = 4,
    npy_int32 = 5,
    npy_uint32 = 6,
    npy_long = 7,
    npy_ulong = 8,
    npy_float32 = 11,
    npy_float64 = 12,
    npy_float16 = 23,
};

// Ties a numpy type number to the dtype and to the factory for its C++ element type, so that a
// type known only at run time selects a template instance.
struct in_place_row {
    int type_number;
    nd::dtype dtype;
    nd::array (*make)(shared_py_object<py::array>, shared_py_object<py::object>, icm::shape, std::uint8_t);
};

// The contiguous flag is set without a test, so callers must pass a row-major array whose elements
// are T.
template <typename T>
nd::array make_in_place(shared_py_object<py::array> array, shared_py_object<py::object> owner, icm::shape shape,
                        std::uint8_t ndim)
{
    return nd::array::make_holder<py_array_with_shape<T>>(ndim, nd::dtype_of_v<T>, nd::array::flag_contiguous,
                                                          std::move(array), std::move(owner), std::move(shape));
}

// In the order the descriptors are compared.
constexpr std::array<in_place_row, 12> in_place_rows{{
    {npy_bool, nd::dtype::boolean, &make_in_place<bool>},
    {npy_uint8, nd::dtype::uint8, &make_in_place<unsigned char>},
    {npy_int8, nd::dtype::int8, &make_in_place<signed char>},
    {npy_uint16, nd::dtype::uint16, &make_in_place<unsigned short>},
    {npy_int16, nd::dtype::int16, &make_in_place<short>},
    {npy_uint32, nd::dtype::uint32, &make_in_place<unsigned int>},
    {npy_int32, nd::dtype::int32, &make_in_place<int>},
    {npy_ulong, nd::dtype::uint64, &make_in_place<unsigned long>},
    {npy_long, nd::dtype::int64, &make_in_place<long>},
    {npy_float32, nd::dtype::float32, &make_in_place<float>},
    {npy_float64, nd::dtype::float64, &make_in_place<double>},
    {npy_float16, nd::dtype::float16, &make_in_place<base::half>},
}};

// The result points into the constant table and stays valid for the whole run. Null means the
// elements cannot be read in place, and the caller must convert them another way.
const in_place_row* in_place_row_of(const py::array& array)
{
    const py::dtype descriptor = array.dtype();
    for (const auto& row : in_place_rows) {
        // Identity with numpy's built-in descriptor: a byte-swapped or
        // otherwise customised descriptor of the same type number differs.
        if (py::dtype(row.type_number).ptr() == descriptor.ptr()) {
            return &row;
        }
    }
    return nullptr;
}

icm::shape shape_of(const py::array& array)
{
    const auto ndim = static_cast<std::size_t>(array.ndim());
    // A zero-dimensional array leaves this empty and so gets a shape with no extents.
    std::vector<std::int64_t> extents(ndim);
    for (std::size_t d = 0; d < ndim; ++d) {
        extents[d] = static_cast<std::int64_t>(array.shape(static_cast<py::ssize_t>(d)));
    }
    return icm::shape::from_extents(extents.data(), extents.size());
}

// The object at the end of an array's chain of bases.
py::handle final_base(const py::array& array)
{
    // The handles are borrowed: the chain of bases hanging from `array` keeps each object alive.
    // The walk ends at the first object that is not an array, or at the last array when that one
    // has no base; an array without a base gives a null handle.
    py::handle base = array.base();
    while (base && py::isinstance<py::array>(base)) {
        const py::handle next = py::reinterpret_borrow<py::array>(base).base();
        if (!next) {
            break;
        }
        base = next;
    }
    return base;
}

bool is_immutable_bytes(py::handle object)
{
    if (!object) {
        return false;
    }
    if (PyBytes_Check(object.ptr())) {
        return true;
    }
    // A read-only view is not enough, because it may lie over a bytearray that others still write
    // to. The object that exports the memory must itself be bytes.
    if (PyMemoryView_Check(object.ptr())) {
        const Py_buffer* view = PyMemoryView_GET_BUFFER(object.ptr());
        return view->readonly != 0 && view->obj != nullptr && PyBytes_Check(view->obj);
    }
    return false;
}

// Nothing but `array` can write to its buffer: a fresh array that owns its
// memory and that only this conversion refers to, or a read-only array over
// an immutable bytes object.
bool buffer_cannot_change(const py::array& array)
{
    // An array passed in by a caller is referenced by the caller as well as by this handle, so its
    // count is at least 2. One that numpy has just built, say from a list, has only this
    // reference.
    if (array.owndata() && Py_REFCNT(array.ptr()) == 1) {
        return true;
    }
    // Being read-only does not settle it either: a read-only view can share memory with a
    // writeable array. Hence the look at what lies at the end of the chain.
    if (array.writeable()) {
        return false;
    }
    const py::handle base = final_base(array);
    return is_immutable_bytes(base) ||
           (py::isinstance<py::array>(base) && is_immutable_bytes(py::reinterpret_borrow<py::array>(base).base()));
}

// A copy of a contiguous buffer into memory the result owns.
nd::array copy_in_place_array(const py::array& array, const in_place_row& row, icm::shape shape)
{
    const auto* first = static_cast<const std::uint8_t*>(array.data());
    const auto byte_count = static_cast<std::size_t>(array.nbytes());
    // Left unwritten until the copy: a large array's fresh pages are faulted
    // in once, by the threads that copy into them.
    icm::vector<std::uint8_t> copy;
    copy.resize(byte_count, boost::container::default_init);
    async::copy_in_pieces(first, copy.data(), byte_count);
    // Taken before the call below, whose arguments move the shape away.
    const auto ndim = nd::array::ndim_of(shape);
    return nd::array::make_holder<nd::impl::buffer_array_with_shape>(ndim, row.dtype, nd::array::flag_contiguous,
                                                                     base::read_buffer::adopt(std::move(copy)),
                                                                     std::move(shape), row.dtype);
}

// A one-dimensional object array whose elements are all Python ints.
bool holds_only_python_ints(const py::array& array)
{
    if (array.ndim() != 1 || array.dtype().kind() != 'O') {
        return false;
    }
    const auto* items = static_cast<PyObject* const*>(array.data());
    for (py::ssize_t i = 0; i < array.shape(0); ++i) {
        // Subclasses of int pass as well, so True and False count as ints here.
        if (items[i] == nullptr || !PyLong_Check(items[i])) {
            return false;
        }
    }
    // An empty object array also arrives here and becomes an int128 array without elements.
    return true;
}

// Call only after holds_only_python_ints has accepted the array: the slots are read as int objects
// without another check.
nd::array python_ints_to_int128(const py::array& array)
{
    const auto count = static_cast<std::size_t>(array.shape(0));
    const auto* items = static_cast<PyObject* const*>(array.data());
    icm::vector<__int128> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(impl::python_int_to_int128(items[i]));
    }
    return nd::impl::make_vector_array(std::move(values));
}

// Walks the first axis only. A byte-swapped int32 array of shape (2, 3) yields two row arrays,
// which come back through object_to_array and numpy_to_array, and each of these yields three numpy
// scalars that are converted through their item().
nd::array elements_to_array(const py::array& array, numpy_buffers buffers)
{
    icm::vector<nd::array> items;
    items.reserve(static_cast<std::size_t>(array.shape(0)));
    for (const py::handle item : array) {
        items.push_back(object_to_array(item, buffers));
    }
    return nd::impl::make_dynamic_array(std::move(items));
}

} // namespace

nd::array numpy_to_array(py::handle value, py::handle owner, numpy_buffers buffers)
{
    // Row-major contiguous, always an ndarray, any element type. An array
    // that already is one is taken as it is; anything else is copied or built
    // by numpy.
    auto array = value ? py::array::ensure(value, py::array::c_style) : py::array();
    // The Python error state is cleared before throwing, so that no stale error stays pending
    // beside the C++ exception.
    if (!array) {
        PyErr_Clear();
        throw exception("Non contiguous numpy array is not supported in morvenic.");
    }
    if (const in_place_row* row = in_place_row_of(array)) {
        icm::shape shape = shape_of(array);
        // This test must come before the array is shared, while `array` is still the handle whose
        // reference is counted. The copy does not keep `owner`, since it no longer depends on
        // foreign memory.
        if (buffers == numpy_buffers::snapshot && !buffer_cannot_change(array)) {
            return copy_in_place_array(array, *row, std::move(shape));
        }
        // Read now because the array is moved into its shared box in the call below.
        const auto ndim = static_cast<std::uint8_t>(array.ndim());
        shared_py_object<py::object> kept_owner = owner && !owner.is_none() ? share_py_object(owner) : nullptr;
        return row->make(share_py_array(std::move(array)), std::move(kept_owner), std::move(shape), ndim);
    }
    if (array.ndim() >= 1) {
        if (holds_only_python_ints(array)) {
            return python_ints_to_int128(array);
        }
        return elements_to_array(array, buffers);
    }
    // A zero-dimensional array of some other element type. object_to_array sends only arrays with
    // at least one dimension back here, so this one is unpacked by its item() and the two
    // functions do not call each other forever.
    return object_to_array(array, buffers);
}

void load_numpy_interface()
{
    try {
        static_cast<void>(py::detail::npy_api::get());
    } catch (py::error_already_set& error) {
        // Only a failed import is swallowed; any other Python error raised while loading numpy
        // goes on to the caller.
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
    }
}

// The reverse of in_place_rows. The two must agree on each pair, or an array made with this
// descriptor would be read back as another dtype.
py::dtype dtype_to_numpy(nd::dtype d)
{
    switch (d) {
    case nd::dtype::boolean: return py::dtype(npy_bool);
    case nd::dtype::uint8: return py::dtype(npy_uint8);
    case nd::dtype::int8: return py::dtype(npy_int8);
    case nd::dtype::uint16: return py::dtype(npy_uint16);
    case nd::dtype::int16: return py::dtype(npy_int16);
    case nd::dtype::uint32: return py::dtype(npy_uint32);
    case nd::dtype::int32: return py::dtype(npy_int32);
    case nd::dtype::uint64: return py::dtype(npy_ulong);
    case nd::dtype::int64: return py::dtype(npy_long);
    case nd::dtype::float32: return py::dtype(npy_float32);
    case nd::dtype::float64: return py::dtype(npy_float64);
    case nd::dtype::float16: return py::dtype(npy_float16);
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes: throw nd::non_numeric_dtype(nd::dtype_name(d));
    case nd::dtype::bfloat16: throw exception("Numpy type info is missing for the element type bfloat16.");
    // These leave the switch for the throw below, as does any dtype value that has no case of its
    // own.
    case nd::dtype::int128:
    case nd::dtype::unknown: break;
    }
    throw nd::unknown_dtype();
}

} // namespace py_core
