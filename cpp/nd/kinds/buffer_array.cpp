/*
 * Holds arrays over shared read buffers and makes bool bytes valid. buffer_array derives its one
 * dimension from the byte count, while buffer_array_with_shape carries the caller's shape and
 * compares it with the byte count at each walk, subscript or range. Both pass their owner on with
 * the iterators and sub-arrays they create. The bool helpers scan first, so bytes that are already
 * 0 or 1 are neither written nor copied.
 */
#include "nd/kinds/buffer_array.hpp"

#include <cstring>
#include <vector>

#include "nd/kinds/span_array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

namespace impl {

// The body resets the source buffer only after the members have taken its pointer, size and owner.
buffer_array::buffer_array(base::read_buffer&& buffer, nd::dtype d) noexcept
    : data_(buffer.data())
    , size_(buffer.size())
    , owner_(buffer.owner())
    , dtype_(d)
{
    buffer = base::read_buffer();
}

icm::shape buffer_array::shape() const
{
    // The division rounds down: 10 bytes of a 4-byte dtype give 2 elements.
    return icm::shape{static_cast<std::int64_t>(size_ / dtype_width(dtype_))};
}

template <typename U>
U buffer_array::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(data_, i);
}
ND_RAW_READS(buffer_array);

iterator buffer_array::begin() const
{
    return span_iterator(owner_, data_, shape(), dtype_);
}

// Bytes after the last whole element belong to no element: the walk ends
// before them.
iterator buffer_array::end() const
{
    return span_iterator(owner_, data_ + rows_bytes(shape(), dtype_), shape(), dtype_);
}

array buffer_array::subscript(std::uint64_t i) const
{
    return span_subscript(owner_, data_, shape(), dtype_, i);
}

array buffer_array::range(std::uint64_t start, std::uint64_t stop) const
{
    return span_range(owner_, data_, shape(), dtype_, start, stop);
}

buffer_array_with_shape::buffer_array_with_shape(base::read_buffer&& buffer, icm::shape shape, nd::dtype d) noexcept
    : data_(buffer.data())
    , size_(buffer.size())
    , owner_(buffer.owner())
    , shape_(std::move(shape))
    , dtype_(d)
{
    buffer = base::read_buffer();
}

template <typename U>
U buffer_array_with_shape::raw(std::uint64_t i) const noexcept
{
    return read_raw<U>(data_, i);
}
ND_RAW_READS(buffer_array_with_shape);

// The shape comes from the caller of nd::adapt_buffer, not from the bytes:
// an encoded sample is carried with its decoded shape, which it does not
// fill. Such a shape is never walked.
iterator buffer_array_with_shape::begin() const
{
    check_fits(shape_, dtype_, size_);
    return span_iterator(owner_, data_, shape_, dtype_);
}

iterator buffer_array_with_shape::end() const
{
    // A shape without dimensions has no rows to measure, so its end is the end of the bytes.
    const auto rows_end = shape_.empty() ? size_ : check_fits(shape_, dtype_, size_);
    return span_iterator(owner_, data_ + rows_end, shape_, dtype_);
}

array buffer_array_with_shape::subscript(std::uint64_t i) const
{
    // Checked at use and not in the constructor, so that an array can be carried with a shape its
    // bytes do not fill.
    check_fits(shape_, dtype_, size_);
    return span_subscript(owner_, data_, shape_, dtype_, i);
}

array buffer_array_with_shape::range(std::uint64_t start, std::uint64_t stop) const
{
    check_fits(shape_, dtype_, size_);
    return span_range(owner_, data_, shape_, dtype_, start, stop);
}

bool bool_bytes_are_sound(std::span<const std::uint8_t> bytes) noexcept
{
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    // Ors the bits above the lowest of every byte, eight bytes a word and
    // 256 bytes a step, and stops after the first step that has one.
    constexpr std::uint64_t high_bits = 0xFEFEFEFEFEFEFEFEull;
    constexpr std::size_t words = 32;
    std::size_t k = 0;
    // Whole 256-byte steps only: for 600 bytes this loop covers 512 and the byte loop below the
    // other 88. Words are loaded with memcpy because the data need not be aligned, and byte order
    // is irrelevant as the mask is the same for each byte.
    for (; k + words * 8 <= size; k += words * 8) {
        std::uint64_t high = 0;
        for (std::size_t j = 0; j < words; ++j) {
            std::uint64_t w;
            std::memcpy(&w, data + k + j * 8, 8);
            high |= w;
        }
        if ((high & high_bits) != 0) {
            return false;
        }
    }
    std::uint8_t high = 0;
    for (; k < size; ++k) {
        high |= data[k];
    }
    // A byte of 2 leaves a bit under the mask and fails, while 0 and 1 leave none. Empty input
    // passes.
    return (high & 0xFE) == 0;
}

void make_bool_bytes_sound(std::span<std::uint8_t> bytes) noexcept
{
    if (bool_bytes_are_sound(bytes)) {
        return;
    }
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(b != 0);
    }
}

base::read_buffer sound_bool_bytes(base::read_buffer&& bytes)
{
    base::read_buffer taken = std::move(bytes);
    if (bool_bytes_are_sound(taken.span())) {
        return taken;
    }
    // The repair works on a private copy, so the original bytes stay as they were for anyone else
    // who shares them.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(taken.begin(), taken.end());
    make_bool_bytes_sound(*copy);
    // Pointer and size are taken before the call below, whose arguments may be evaluated in any
    // order, including after the move of the copy.
    const std::uint8_t* data = copy->data();
    const std::size_t size = copy->size();
    return base::read_buffer(data, size, std::move(copy));
}

} // namespace impl

array make_buffer_array(base::read_buffer&& buffer, nd::dtype d)
{
    base::read_buffer taken = d == nd::dtype::boolean ? impl::sound_bool_bytes(std::move(buffer)) : std::move(buffer);
    if (!is_non_numeric(d)) {
        (void)dtype_size(d);
    }
    // The dtype goes both to the array and to the holder, which needs it to derive its shape; the
    // two must agree.
    return array::make_holder<impl::buffer_array>(1, d, array::flag_contiguous, std::move(taken), d);
}

} // namespace nd
