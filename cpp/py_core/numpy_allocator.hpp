#pragma once

// Range reads that land in one numpy array made for them beforehand, so a
// whole-column read allocates its result once and copies nothing after the
// read.
//
// Threads: `make` and `array` run with the interpreter lock held; `allocate`,
// `wrap` and `settle` never call into Python and run on any thread (the
// reads call `allocate` on the main queue, `settle` runs with the lock
// released). The numpy array's reference is dropped under the lock by
// whichever thread lets the last owner go.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <pybind11/numpy.h>

#include "icm/shape.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "py_core/numpy_arrays.hpp"

namespace py_core {

class numpy_allocator final : public nd::array_allocator {
public:
    // Lock held. An allocator over a new, uninitialised numpy array of
    // `dtype` (a numeric dtype numpy has, not int128) and `shape` (first
    // extent the row count); null when the dtype has no numpy element type.
    static std::shared_ptr<numpy_allocator> make(nd::dtype dtype, const icm::shape& shape);

    numpy_allocator(pybind11::array array, nd::dtype dtype, icm::shape shape);

    // The next unused bytes of the numpy array when the request is for rows
    // of the array's dtype and row shape and fits in what is left; otherwise
    // memory of its own (counted as declined: the result then cannot be the
    // numpy array without a copy).
    nd::destination_block allocate(std::uint64_t bytes, nd::dtype dtype, const icm::shape& shape) override;
    nd::array wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape) override;
    // Strings never go through this allocator.
    bool accepts_range(const morvenic_core::datafile_reader& reader, std::int32_t start, std::int32_t end) override;
    nd::destination_block allocate_strings(std::uint64_t rows, std::uint64_t total_bytes,
                                           std::span<const std::uint32_t> row_bytes) override;
    nd::array wrap_strings(nd::destination_block&& block, std::uint64_t rows,
                           std::span<const std::uint32_t> row_bytes) override;

    // How `settle` ended.
    enum class settled : std::uint8_t {
        // The numpy array holds the result's elements.
        in_array,
        // The result's elements can be copied into a new array of the same
        // dtype and shape, but not into this one: some rows read into it
        // lie away from where they belong.
        needs_other_array,
        // The result is not an array of this dtype and shape (ragged rows,
        // another dtype, no rows): it takes the general conversion.
        not_fitting,
    };

    // Lock released. Makes the numpy array hold `result`'s elements in
    // row-major order when it can: nothing to do when the reads landed in
    // place, else a copy of the elements that are elsewhere.
    settled settle(const nd::array& result);

    // Lock held. The numpy array, read-only, as the conversions hand numeric
    // results out.
    pybind11::array array() const;

    [[nodiscard]] nd::dtype dtype() const noexcept { return dtype_; }
    [[nodiscard]] const icm::shape& shape() const noexcept { return shape_; }
    // The numpy array's memory.
    [[nodiscard]] std::span<std::uint8_t> buffer() const noexcept
    {
        return {data_, static_cast<std::size_t>(capacity_)};
    }

private:
    // Whether `result` is an array of this dtype and shape.
    bool fits(const nd::array& result) const;

    shared_py_object<pybind11::array> array_;
    std::uint8_t* data_;
    std::uint64_t capacity_;
    nd::dtype dtype_;
    icm::shape shape_;

    mutable std::mutex mutex_;
    // Bytes handed out from the front of the numpy array.
    std::uint64_t used_ = 0;
    // Whether some request got memory of its own.
    bool declined_ = false;
};

// Lock released. Copies the elements of `result` (an array of the allocator's
// dtype and shape, as `settle` found) into `destination`, row-major.
void copy_elements(const nd::array& result, std::span<std::uint8_t> destination);

} // namespace py_core
