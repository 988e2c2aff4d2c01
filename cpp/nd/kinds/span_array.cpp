/*
 * Hands out rows, ranges and iterators over row-major bytes without copying them. The free
 * functions do the pointer arithmetic and check row numbers against the shape; the class methods
 * first check that the shape fits the bytes held. Both checks are needed, since a valid row number
 * says nothing about the length of the data. Each view carries the shared owner along, which keeps
 * the bytes alive after the parent array is gone.
 */
#include "nd/kinds/span_array.hpp"

#include <limits>

#include <fmt/format.h>

#include "icm/vector.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

std::int64_t row_step(const icm::shape& s, nd::dtype d) noexcept
{
    // For shape [4, 3] of a 4-byte dtype, a row takes 3 * 4 = 12 bytes.
    return s.stride0() * static_cast<std::int64_t>(dtype_width(d));
}

namespace {

icm::shape tail_of(const icm::shape& s)
{
    // A row of a one-dimensional array is a single value, so its shape has no extents.
    if (s.size() <= 1) {
        return icm::shape();
    }
    return icm::shape::from_range(s.begin() + 1, s.end());
}

icm::shape with_first_extent(const icm::shape& s, std::int64_t first)
{
    icm::vector<std::int64_t> extents(s.begin(), s.end());
    if (extents.empty()) {
        extents.push_back(first);
    } else {
        extents[0] = first;
    }
    return icm::shape::from_extents(extents.data(), extents.size());
}

} // namespace

void check_row(const icm::shape& s, std::uint64_t i)
{
    if (s.empty()) {
        return;
    }
    const auto rows = static_cast<std::uint64_t>(s[0]);
    if (i >= rows) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(rows));
    }
}

void check_rows(const icm::shape& s, std::uint64_t start, std::uint64_t stop)
{
    if (s.empty()) {
        return;
    }
    const auto rows = static_cast<std::uint64_t>(s[0]);
    // Checking stop first and then start against stop bounds both by the row count. An empty range
    // is allowed, even at the very end: [4, 4) of 4 rows passes.
    if (stop > rows) {
        throw index_out_of_bounds(static_cast<std::int64_t>(stop), static_cast<std::int64_t>(rows));
    }
    if (start > stop) {
        throw index_out_of_bounds(fmt::format("Range start {} is past its end {}.", start, stop));
    }
}

std::uint64_t rows_bytes(const icm::shape& s, nd::dtype d) noexcept
{
    constexpr auto saturated = std::numeric_limits<std::uint64_t>::max();
    if (s.empty()) {
        return 0;
    }
    std::uint64_t bytes = dtype_width(d);
    for (const auto extent : s) {
        // A wrapped product could look small enough to fit, so overflow and negative extents
        // report the largest value, which check_fits then refuses for any smaller size.
        if (extent < 0 || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(extent), &bytes)) {
            return saturated;
        }
    }
    return bytes;
}

std::uint64_t check_fits(const icm::shape& s, nd::dtype d, std::uint64_t size)
{
    const auto needed = rows_bytes(s, d);
    // Only a shortage is an error; bytes beyond what the shape needs are accepted and ignored.
    if (needed > size) {
        throw shape_exceeds_data(needed, size);
    }
    return needed;
}

array make_span_array(const std_span_array_nd& view)
{
    return array::make_holder<std_span_array_nd>(array::ndim_of(view.shape()), view.dtype(), array::flag_contiguous,
                                                 view);
}

array span_subscript(const std::shared_ptr<const void>& owner, const std::uint8_t* base, const icm::shape& shape,
                     nd::dtype d, std::uint64_t i)
{
    // Must precede the pointer arithmetic. With shape [4, 3] of a 4-byte dtype, row 2 starts at
    // byte 24, spans 12 bytes and has shape [3]. Whether the data is that long is for the caller
    // to have checked.
    check_row(shape, i);
    const auto step = static_cast<std::uint64_t>(row_step(shape, d));
    return make_span_array({owner, {base + i * step, static_cast<std::size_t>(step)}, tail_of(shape), d});
}

array span_range(const std::shared_ptr<const void>& owner, const std::uint8_t* base, const icm::shape& shape,
                 nd::dtype d, std::uint64_t start, std::uint64_t stop)
{
    check_rows(shape, start, stop);
    const auto step = static_cast<std::uint64_t>(row_step(shape, d));
    // For the same [4, 3] shape, rows [1, 3) start at byte 12, span 24 bytes and have shape [2,
    // 3].
    return make_span_array({owner,
                            {base + start * step, static_cast<std::size_t>((stop - start) * step)},
                            with_first_extent(shape, static_cast<std::int64_t>(stop - start)),
                            d});
}

iterator span_iterator(const std::shared_ptr<const void>& owner, const std::uint8_t* position, const icm::shape& shape,
                       nd::dtype d)
{
    const auto step = row_step(shape, d);
    // Rows of no bytes cannot be told apart by position: such arrays are
    // walked by index instead (nd::array::begin falls back on this error).
    if (step == 0) {
        throw invalid_operation("begin() method is not implemented for this array.");
    }
    return iterator::strided(owner, position, step, tail_of(shape), d);
}

template <typename U>
U std_span_array_nd::raw(std::uint64_t i) const noexcept
{
    // The offset is i times the size of U, not of the stored dtype, so U must have the element's
    // width for i to count elements. There is no bounds check.
    return read_raw<U>(data_.data(), i);
}
ND_RAW_READS(std_span_array_nd);

iterator std_span_array_nd::begin() const
{
    // Checked before the iterator exists, because the iterator is given only a position and a
    // step, not the length of the data.
    check_fits(shape_, dtype_, data_.size());
    return span_iterator(owner_, data_.data(), shape_, dtype_);
}

iterator std_span_array_nd::end() const
{
    // The rows end where the shape says, also over a longer span: the walk
    // stops on the last row instead of stepping past it.
    const auto rows_end = shape_.empty() ? data_.size() : check_fits(shape_, dtype_, data_.size());
    // With shape [2, 3] of a 4-byte dtype over 32 bytes, the end lies at byte 24. A shape without
    // extents has no row count, so its whole span is used.
    return span_iterator(owner_, data_.data() + rows_end, shape_, dtype_);
}

array std_span_array_nd::subscript(std::uint64_t i) const
{
    check_fits(shape_, dtype_, data_.size());
    return span_subscript(owner_, data_.data(), shape_, dtype_, i);
}

array std_span_array_nd::range(std::uint64_t start, std::uint64_t stop) const
{
    check_fits(shape_, dtype_, data_.size());
    return span_range(owner_, data_.data(), shape_, dtype_, start, stop);
}

} // namespace nd::impl
