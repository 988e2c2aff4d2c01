#pragma once

#include <cstddef>
#include <cstdint>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// `count` rows that are all the same value, stored once. One dimension more
// than the value; shape() answers only {count}. Header: the value's dtype,
// its ndim + 1, flags 0x01, shared holder. Row numbers are not checked.
class dynamic_repeated_array {
public:
    // The row iterator: every row is the value it points at (owned by the
    // array, which must outlive the iterator).
    class iterator {
    public:
        iterator(const nd::array* value, std::int64_t position) noexcept : value_(value), position_(position) {}

        nd::array operator*() const { return *value_; }
        iterator& operator++() noexcept
        {
            ++position_;
            return *this;
        }
        iterator& operator--() noexcept
        {
            --position_;
            return *this;
        }
        iterator& operator+=(std::int64_t n) noexcept
        {
            position_ += n;
            return *this;
        }
        iterator& operator-=(std::int64_t n) noexcept
        {
            position_ -= n;
            return *this;
        }
        friend std::int64_t operator-(const iterator& a, const iterator& b) noexcept
        {
            return a.position_ - b.position_;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.position_ == b.position_; }

        [[nodiscard]] std::int64_t position() const noexcept { return position_; }

    private:
        const nd::array* value_;
        std::int64_t position_;
    };

    dynamic_repeated_array(nd::array value, std::size_t count);

    icm::shape shape() const noexcept { return shape_; }
    // Element 0 of the value (the position inside a row is always 0),
    // converted by nd::array::value.
    template <typename U>
    U raw(std::uint64_t k) const;
    nd::iterator begin() const;
    nd::iterator end() const;
    // A copy of the value, whatever i is.
    nd::array subscript(std::uint64_t) const { return value_; }

    [[nodiscard]] const nd::array& value() const noexcept { return value_; }

private:
    nd::array value_;
    icm::shape shape_;
};

nd::array make_dynamic_repeated_array(nd::array value, std::size_t count);

} // namespace nd::impl
