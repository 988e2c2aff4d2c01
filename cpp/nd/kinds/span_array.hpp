#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/iterator.hpp"

namespace nd {

// A shape whose rows need more bytes than the array holds: walking it would
// read past the array's data.
BASE_EXCEPTION_TEXT(shape_exceeds_data, exception, "The array's shape needs {} bytes of data but the array holds {}.",
                    std::uint64_t, std::uint64_t);

} // namespace nd

namespace nd::impl {

// Bytes of one row along the first dimension: the product of the extents
// after the first times the dtype's element size (1 for str, object, bytes
// and unknown). 64-bit.
std::int64_t row_step(const icm::shape& s, nd::dtype d) noexcept;

// Rows are checked against the first extent of `s` (a shape without
// extents has no rows to check; its views are the caller's): sub-arrays
// and ranges of the contiguous kinds never view past their elements. Both
// throw nd::index_out_of_bounds; a range needs start <= stop <= extent.
void check_row(const icm::shape& s, std::uint64_t i);

// Bytes taken by the rows of `s` (first extent times row_step), saturated at
// the largest uint64 (negative extents too); 0 for a shape without extents,
// whose single value is as long as its bytes are.
std::uint64_t rows_bytes(const icm::shape& s, nd::dtype d) noexcept;
// Kinds that are handed a shape over bytes they did not lay out themselves
// (nd::adapt_buffer, span views) refuse to walk a shape that needs more than
// their `size` bytes, with nd::shape_exceeds_data. Returns rows_bytes.
std::uint64_t check_fits(const icm::shape& s, nd::dtype d, std::uint64_t size);
void check_rows(const icm::shape& s, std::uint64_t start, std::uint64_t stop);

// The zero-copy view kind: bytes kept alive by `owner`, read as `shape` of
// `dtype` in row-major order. Sub-arrays, ranges and iterator elements of
// every contiguous kind are such views. Sub-arrays and ranges check their
// rows (check_row, check_rows); element reads are not checked.
class std_span_array_nd {
public:
    std_span_array_nd(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data, icm::shape shape,
                      nd::dtype d) noexcept
        : owner_(std::move(owner))
        , data_(data)
        , shape_(std::move(shape))
        , dtype_(d)
    {
    }

    [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }
    [[nodiscard]] icm::shape shape() const noexcept { return shape_; }
    [[nodiscard]] nd::dtype dtype() const noexcept { return dtype_; }

    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    // Row i: the bytes of one row, the extents after the first.
    nd::array subscript(std::uint64_t i) const;
    // Rows [start, stop): first extent replaced by stop - start.
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> data_;
    icm::shape shape_;
    nd::dtype dtype_;
};

// A shared-holder array over a copy of the view: ndim of its shape, its
// dtype, flags 0x02.
nd::array make_span_array(const std_span_array_nd& view);

// The shared view rules of the contiguous kinds over `data` (row-major,
// `shape` of `dtype`), handing out span arrays that keep `owner`.
nd::array span_subscript(const std::shared_ptr<const void>& owner, const std::uint8_t* base, const icm::shape& shape,
                         nd::dtype d, std::uint64_t i);
nd::array span_range(const std::shared_ptr<const void>& owner, const std::uint8_t* base, const icm::shape& shape,
                     nd::dtype d, std::uint64_t start, std::uint64_t stop);
nd::iterator span_iterator(const std::shared_ptr<const void>& owner, const std::uint8_t* position,
                           const icm::shape& shape, nd::dtype d);

// The unsigned value of width W at byte offset i * sizeof(W) from base.
template <typename W>
W read_raw(const std::uint8_t* base, std::uint64_t i) noexcept
{
    W value;
    std::memcpy(&value, base + i * sizeof(W), sizeof(W));
    return value;
}

} // namespace nd::impl
