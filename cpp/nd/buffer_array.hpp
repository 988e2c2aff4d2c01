#pragma once

#include <cstdint>
#include <memory>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/array.hpp"

namespace nd {

// A one-dimensional array of `dtype` over the buffer's bytes; the element
// count is the byte count divided by the element size (1 for str, object and
// bytes), a remainder belongs to no element. Unknown and codes above 17 throw
// nd::unknown_dtype (the buffer is released also then). No byte is copied.
array make_buffer_array(base::read_buffer&& buffer, nd::dtype d);

// Owned bytes read from storage as an array of a dtype and shape: object
// bytes are the JSON text of one dictionary (a dictionary scalar; an empty
// buffer gives the null value of the shape's rank); any other dtype gives a
// contiguous shared-holder array over the bytes with the shape.
array adapt_buffer(base::read_buffer&& buffer, const icm::shape& shape, nd::dtype d);

namespace impl {

// The bytes of a read buffer as a one-dimensional array.
class buffer_array {
public:
    buffer_array(base::read_buffer&& buffer, nd::dtype d) noexcept;

    icm::shape shape() const;
    std::span<const std::uint8_t> data() const noexcept { return {data_, size_}; }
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
