#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd::impl {

// Two arrays of one dtype and one row shape, stacked along the first
// dimension: rows of `first`, then rows of `second`. Nothing is copied; rows
// and elements are read from the piece that holds them. It evaluates itself
// and copies its elements out itself (flags 0x0C).
template <typename T>
class vstacked_array {
public:
    vstacked_array(nd::array first, nd::array second);

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    // Dictionaries are not read one by one from a stack: always throws
    // nd::non_numeric_dtype naming object.
    nd::dict dict_at(std::uint64_t i) const
        requires std::is_same_v<T, nd::dict>;
    nd::array subscript(std::uint64_t i) const;
    nd::array eval() const;
    void copy_data(std::span<std::uint8_t> destination) const;

    [[nodiscard]] const nd::array& first() const noexcept { return first_; }
    [[nodiscard]] const nd::array& second() const noexcept { return second_; }

private:
    nd::array first_;
    nd::array second_;
    icm::shape shape_;
};

// Two arrays stacked along the first dimension whose rows may differ in
// shape, rank or dtype. It records only the row count and carries the
// dynamic-shape flag; rows and elements come from the piece that holds them.
class dynamic_vstacked_array {
public:
    dynamic_vstacked_array(nd::array first, nd::array second);

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const nd::array& first() const noexcept { return first_; }
    [[nodiscard]] const nd::array& second() const noexcept { return second_; }

private:
    nd::array first_;
    nd::array second_;
    icm::shape shape_;
};

// The fixed kind for the pieces' common dtype (shared holder, ndim of the
// stacked shape, flags 0x0C). dtype unknown throws nd::unknown_dtype.
nd::array make_vstacked_array(nd::array first, nd::array second);
// The dynamic kind (shared holder, ndim and dtype of `first`, flags 0x01).
nd::array make_dynamic_vstacked_array(nd::array first, nd::array second);

} // namespace nd::impl
