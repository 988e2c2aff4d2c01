#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace nd {

// A one-dimensional array of `dtype` over the buffer's bytes; the element
// count is the byte count divided by the element size (1 for str, object and
// bytes), a remainder belongs to no element. Unknown and codes above 17 throw
// nd::unknown_dtype (the buffer is released also then). No byte is copied,
// but for bool bytes other than 0 and 1 (see sound_bool_bytes).
array make_buffer_array(base::read_buffer&& buffer, nd::dtype d);

// Owned bytes read from storage as an array of a dtype and shape: object
// bytes are the JSON text of one dictionary (a dictionary scalar; an empty
// buffer gives the null value of the shape's rank); any other dtype gives a
// contiguous shared-holder array over the bytes with the shape. Bool bytes
// are made sound first (sound_bool_bytes), as make_buffer_array makes them.
array adapt_buffer(base::read_buffer&& buffer, const icm::shape& shape, nd::dtype d);

// As adapt_buffer, with bool bytes kept as they are: for the pixels a media
// decoder gives a bool mask, which the mask hands out unchanged.
array adapt_decoded_buffer(base::read_buffer&& buffer, const icm::shape& shape, nd::dtype d);

namespace impl {

// Bytes read as bool values: the same buffer when every byte is 0 or 1, else
// a copy in which every byte other than 0 is 1. A damaged or foreign file's
// bool byte thus reads as true everywhere, as numpy tests such a byte, and
// no kernel loads a bool that is neither value.
base::read_buffer sound_bool_bytes(base::read_buffer&& bytes);

// Whether every byte is 0 or 1.
bool bool_bytes_are_sound(std::span<const std::uint8_t> bytes) noexcept;

// Makes every byte other than 0 a 1 where it lies (writing nothing when all
// are 0 or 1): for memory a read filled in place.
void make_bool_bytes_sound(std::span<std::uint8_t> bytes) noexcept;

// The bytes of a read buffer as a one-dimensional array.
class buffer_array {
public:
    buffer_array(base::read_buffer&& buffer, nd::dtype d) noexcept;

    icm::shape shape() const;
    std::span<const std::uint8_t> data() const noexcept { return {data_, size_}; }
    // The buffer's owner, which keeps the bytes alive.
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::shared_ptr<const void> owner_;
    nd::dtype dtype_;
};

// The bytes of a read buffer with an explicit shape of any rank.
class buffer_array_with_shape {
public:
    buffer_array_with_shape(base::read_buffer&& buffer, icm::shape shape, nd::dtype d) noexcept;

    icm::shape shape() const noexcept { return shape_; }
    std::span<const std::uint8_t> data() const noexcept { return {data_, size_}; }
    // The buffer's owner, which keeps the bytes alive.
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
    template <typename U>
    U raw(std::uint64_t i) const noexcept;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;
    nd::array range(std::uint64_t start, std::uint64_t stop) const;

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::shared_ptr<const void> owner_;
    icm::shape shape_;
    nd::dtype dtype_;
};

} // namespace impl
} // namespace nd
