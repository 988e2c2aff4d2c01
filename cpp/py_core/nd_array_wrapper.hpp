#pragma once

// The native object behind the Python class `Array`: one nd::array handed to
// Python without converting it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <pybind11/pybind11.h>

#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"

namespace py_core {

class typed_future_wrapper;

// An index along the first dimension, as Python gives it: an int, a slice,
// a list or a tuple of ints.
using array_index = std::variant<std::int64_t, pybind11::slice, pybind11::list, pybind11::tuple>;

// The row selection of an index over an array whose first dimension has
// `rows` entries: an int unchanged (negative values are the subscript's to
// judge), a slice adjusted to `rows` as Python adjusts slices, a list or
// tuple as the list of its ints (an empty one selects nothing). Needs the
// interpreter lock.
icm::index_mapping_t<long> index_to_selection(const array_index& index, std::uint64_t rows);

// Immutable: no member changes the wrapped array. Python holds it by shared
// ownership, and so do the queued tasks and the futures of `get_async`.
class nd_array_wrapper : public std::enable_shared_from_this<nd_array_wrapper> {
public:
    explicit nd_array_wrapper(nd::array array) noexcept : array_(std::move(array)) {}

    [[nodiscard]] const nd::array& array() const noexcept { return array_; }

    // The first extent, or 0 without dimensions or storage.
    [[nodiscard]] std::uint64_t rows() const;

    // The selected rows in numpy mode, on the calling thread (interpreter
    // lock held).
    pybind11::object get_item(const array_index& index) const;

    // The selected rows as a `Future`: the subscript runs on the main-queue
    // thread without the interpreter lock, the conversion (numpy mode) when
    // the result is taken.
    std::shared_ptr<typed_future_wrapper> get_async(const array_index& index);

    // One entry per dimension; None where the elements of a dynamically
    // shaped array differ.
    pybind11::tuple shape() const;
    // numpy's element type (object for int128).
    pybind11::object dtype() const;
    // "Array: shape={}, dtype={}".
    std::string text() const;

private:
    nd::array array_;
};

} // namespace py_core
