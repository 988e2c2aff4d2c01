#pragma once

// The element functions of the comparison operators, left element first.
// Floating values follow IEEE rules (NaN is unequal and unordered, +0 equals
// -0); the 16-bit floats compare through float32.

#include <type_traits>

#include "base/f16.hpp"

namespace nd::impl {

template <typename T>
auto comparable(T v) noexcept
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>)
        return v.to_float();
    else
        return v;
}

template <typename T>
bool equal_op(T a, T b) noexcept
{
    return comparable(a) == comparable(b);
}

template <typename T>
bool not_equal_op(T a, T b) noexcept
{
    return comparable(a) != comparable(b);
}

template <typename T>
bool less_op(T a, T b) noexcept
{
    return comparable(a) < comparable(b);
}

template <typename T>
bool less_equal_op(T a, T b) noexcept
{
    return comparable(a) <= comparable(b);
}

template <typename T>
bool greater_op(T a, T b) noexcept
{
    return comparable(a) > comparable(b);
}

template <typename T>
bool greater_equal_op(T a, T b) noexcept
{
    return comparable(a) >= comparable(b);
}

} // namespace nd::impl
