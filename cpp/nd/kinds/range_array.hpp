#pragma once

#include <cstdint>

#include "nd/values/array.hpp"

namespace nd {

// Rows [start, stop) of an array: the holder's range, or a range view over
// the array when the holder has none.
array range(const array& a, std::uint64_t start, std::uint64_t stop);

namespace impl {

// Rows [start, end) of another array, sharing its implementation.
template <typename A>
class range_array;

template <>
class range_array<nd::array> {
public:
    range_array(nd::array inner, std::int64_t start, std::int64_t end) noexcept
        : inner_(std::move(inner))
        , start_(start)
        , end_(end)
    {
    }

    icm::shape shape() const;
    template <typename U>
    U raw(std::uint64_t k) const;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const nd::array& inner() const noexcept { return inner_; }
    // The first row of the range within `inner`.
    [[nodiscard]] std::int64_t start() const noexcept { return start_; }
    // The number of rows of the range.
    [[nodiscard]] std::int64_t rows() const noexcept { return end_ - start_; }

private:
    nd::array inner_;
    std::int64_t start_;
    std::int64_t end_;
};

// A range view over rows [start, end) of `inner`: the inner dtype, its
// number of dimensions and its dynamic-shape flag.
nd::array make_range_array(nd::array inner, std::int64_t start, std::int64_t end);

} // namespace impl
} // namespace nd
