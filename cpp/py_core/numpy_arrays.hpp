#pragma once

// Numpy arrays as nd::array values that read the numpy buffer in place, and
// the numpy element type of a dtype. Run with the interpreter lock held.

#include <cstdint>
#include <memory>
#include <span>

#include <pybind11/numpy.h>
#include <pybind11/pytypes.h>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace py_core {

// Shared ownership of one Python reference. The last owner drops the
// reference under the interpreter lock on whichever thread it goes away, and
// leaves the object alone once the interpreter is finalised.
template <typename Object>
using shared_py_object = std::shared_ptr<const Object>;

// Boxes a new reference to `object` (interpreter lock held by the caller).
shared_py_object<pybind11::object> share_py_object(pybind11::handle object);
shared_py_object<pybind11::array> share_py_array(pybind11::array array);

// The array kind over a row-major contiguous numpy buffer of element type T
// (one of bool, the eight fixed integer types, float, double, base::half).
// Keeps the numpy array and an optional second owner alive; copies share
// them without touching Python reference counts.
template <typename T>
class py_array_with_shape {
public:
    // The dtype of T.
    static const nd::dtype element_dtype;

    py_array_with_shape(shared_py_object<pybind11::array> array, shared_py_object<pybind11::object> owner,
                        icm::shape shape) noexcept;

    icm::shape shape() const { return shape_; }
    std::span<const std::uint8_t> data() const noexcept;
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

private:
    const std::uint8_t* bytes() const noexcept;

    shared_py_object<pybind11::array> array_;
    shared_py_object<pybind11::object> owner_;
    icm::shape shape_;
};

// How a conversion uses numpy buffers.
enum class numpy_buffers : std::uint8_t {
    // Read in place: writes made to the numpy array afterwards are seen by
    // the result.
    shared,
    // The result never changes after the call: a buffer is shared only when
    // nothing else can write to it (a fresh array only the conversion holds,
    // or a read-only array over an immutable `bytes` object); any other is
    // copied into memory the result owns. For values that outlive the call,
    // such as rows appended to a dataset.
    snapshot,
};

// A numpy array (or anything numpy can make one from) as an nd::array.
// Contiguous arrays of the twelve numeric element types numpy and this system
// share are read in place; the result keeps `value`'s array and `owner`
// (None: no owner) alive. A one-dimensional object array of Python ints
// becomes an int128 array; any other array is converted element by element
// through object_to_array. Raises py_core::exception "Non contiguous numpy
// array is not supported in morvenic." when numpy cannot make an array.
// Element conversions pass `buffers` on.
nd::array numpy_to_array(pybind11::handle value, pybind11::handle owner = pybind11::none(),
                         numpy_buffers buffers = numpy_buffers::shared);

// Imports numpy and resolves its programming interface, once per process.
// The module calls it on the importing thread: resolved lazily instead, the
// first conversion would import numpy inside a static-initialisation guard
// while holding the interpreter lock, and a second thread reaching the guard
// with the lock would deadlock with the import. Without numpy installed the
// module still loads; conversions that need numpy then report its absence.
void load_numpy_interface();

// numpy's built-in element-type descriptor (a new reference) for a numeric
// dtype. str, object and bytes raise nd::non_numeric_dtype; int128 and
// unknown nd::unknown_dtype; bfloat16 py_core::exception (numpy has no such
// element type).
pybind11::dtype dtype_to_numpy(nd::dtype d);

} // namespace py_core
