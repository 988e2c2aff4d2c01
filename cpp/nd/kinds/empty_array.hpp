#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/container/vector.hpp>

#include "base/f16.hpp"
#include "base/mimalloc_allocator.hpp"
#include "icm/shape.hpp"
#include "icm/shape_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

using shape_list = boost::container::vector<icm::shape, base::mimalloc_allocator<icm::shape>>;

// Samples of differing shapes without stored elements: sample i is an empty
// array of `d` shaped shapes[i]. The list is moved in (the caller's is left
// empty). An empty list gives 0 samples and ndim 1.
array make_empty_multidimensional_array(nd::dtype d, shape_list&& shapes);

namespace impl {

// An array of any shape whose every element is the zero value of T (0, the
// empty string, the empty dictionary, empty bytes); no element storage.
// Header (nd::make_empty_array): ndim of the shape, T's dtype, flags 0x00.
// Instances for the element type of every dtype but unknown.
template <typename T>
class empty_array {
public:
    explicit empty_array(icm::shape shape) noexcept : shape_(std::move(shape)) {}

    icm::shape shape() const noexcept { return shape_; }
    // 0 for every numeric element; str, object and bytes elements are not
    // numbers and throw nd::non_numeric_dtype.
    template <typename U>
    U raw(std::uint64_t i) const;
    // Every row is alike: the zero scalar of T for a one-dimensional shape
    // (empty bytes are an empty_array without dimensions), else an
    // empty_array of the remaining extents. The index is not used.
    array subscript(std::uint64_t i) const;
    // Rows [start, stop) as an empty_array of as many rows; a scalar or rows
    // outside the shape throw nd::invalid_operation.
    array range(std::uint64_t start, std::uint64_t stop) const;

private:
    icm::shape shape_;
};

// The dictionary instance also answers dict_at with the empty dictionary.
template <>
class empty_array<nd::dict> {
public:
    explicit empty_array(icm::shape shape) noexcept : shape_(std::move(shape)) {}

    icm::shape shape() const noexcept { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::dict dict_at(std::uint64_t) const noexcept { return {}; }
    array subscript(std::uint64_t i) const;
    array range(std::uint64_t start, std::uint64_t stop) const;

private:
    icm::shape shape_;
};

extern template class empty_array<bool>;
extern template class empty_array<std::uint8_t>;
extern template class empty_array<std::uint16_t>;
extern template class empty_array<std::uint32_t>;
extern template class empty_array<std::uint64_t>;
extern template class empty_array<std::int8_t>;
extern template class empty_array<std::int16_t>;
extern template class empty_array<std::int32_t>;
extern template class empty_array<std::int64_t>;
extern template class empty_array<float>;
extern template class empty_array<double>;
extern template class empty_array<base::bfloat16>;
extern template class empty_array<base::half>;
extern template class empty_array<__int128>;
extern template class empty_array<std::string_view>;
extern template class empty_array<std::span<const std::uint8_t>>;

// Samples of differing shapes without stored elements; S holds the shape of
// every sample (shape_list, or a run-length icm::shape_array<unsigned int>).
// Header: ndim 1 + ndim of sample 0, the dtype, shared holder, flags 0x01.
// Sample indices are not checked.
template <typename S>
class empty_dynamic_multidimensional_array {
public:
    empty_dynamic_multidimensional_array(std::shared_ptr<const S> shapes, std::uint32_t size, nd::dtype d) noexcept
        : shapes_(std::move(shapes))
        , size_(size)
        , dtype_(d)
    {
    }

    icm::shape shape() const { return icm::shape{static_cast<std::int64_t>(size_)}; }
    // Element 0 of sample i, converted by nd::array::value.
    template <typename U>
    U raw(std::uint64_t i) const;
    // The empty array of the dtype shaped as sample i.
    array subscript(std::uint64_t i) const;

    [[nodiscard]] icm::shape sample_shape(std::uint64_t i) const;

private:
    std::shared_ptr<const S> shapes_;
    std::uint32_t size_;
    nd::dtype dtype_;
};

extern template class empty_dynamic_multidimensional_array<shape_list>;
extern template class empty_dynamic_multidimensional_array<icm::shape_array<unsigned int>>;

// Samples whose shapes come from a run-length shape table (shared, never
// changed): as many samples as the table describes.
array make_empty_multidimensional_array(nd::dtype d, std::shared_ptr<const icm::shape_array<unsigned int>> shapes);

} // namespace impl
} // namespace nd
