#pragma once

// The element functions of the arithmetic operators: plain functions of two
// elements of one type, inline so that the evaluation loops vectorise them.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/element_conversion.hpp"
#include "nd/exceptions.hpp"

namespace nd::impl {

// The unsigned type of an integer's width, the 128-bit one included (the
// standard traits do not know it in strict mode).
template <typename T>
struct unsigned_of {
    using type = std::make_unsigned_t<T>;
};
template <>
struct unsigned_of<__int128> {
    using type = unsigned __int128;
};
template <typename T>
using unsigned_of_t = typename unsigned_of<T>::type;

// Integer arithmetic that wraps at the type's width: done on the unsigned
// type of that width, where overflow is defined.
template <typename T, typename F>
constexpr T wrapping(T a, T b, F f) noexcept
{
    using U = unsigned_of_t<T>;
    return static_cast<T>(f(static_cast<U>(a), static_cast<U>(b)));
}

template <typename T>
T add_op(T a, T b) noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return a || b;
    else if constexpr (is_f16_element<T>)
        return T(a.to_float() + b.to_float());
    else if constexpr (std::is_floating_point_v<T>)
        return a + b;
    else
        return wrapping(a, b, [](auto x, auto y) { return static_cast<decltype(x)>(x + y); });
}

template <typename T>
T subtract_op(T a, T b) noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return a != b;
    else if constexpr (is_f16_element<T>)
        return T(a.to_float() - b.to_float());
    else if constexpr (std::is_floating_point_v<T>)
        return a - b;
    else
        return wrapping(a, b, [](auto x, auto y) { return static_cast<decltype(x)>(x - y); });
}

template <typename T>
T multiply_op(T a, T b) noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return a && b;
    else if constexpr (is_f16_element<T>)
        return T(a.to_float() * b.to_float());
    else if constexpr (std::is_floating_point_v<T>)
        return a * b;
    else
        // Small unsigned types promote to int, whose product can overflow:
        // widen to at least unsigned int first.
        return wrapping(a, b, [](auto x, auto y) {
            using W = std::conditional_t<(sizeof(x) < sizeof(unsigned)), unsigned, decltype(x)>;
            return static_cast<decltype(x)>(static_cast<W>(x) * static_cast<W>(y));
        });
}

// True division exists for the floating types only; a zero divisor gives an
// infinity or NaN.
template <typename T>
    requires(std::is_floating_point_v<T> || is_f16_element<T>)
T divide_op(T a, T b) noexcept
{
    if constexpr (is_f16_element<T>)
        return T(a.to_float() / b.to_float());
    else
        return a / b;
}

// The remainder with the dividend's sign. A zero divisor throws
// nd::division_by_zero (a floating -0.0 too; a NaN divisor does not).
template <typename T>
T mod_op(T a, T b)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (!b)
            throw division_by_zero();
        return false;
    } else if constexpr (is_f16_element<T>) {
        const float y = b.to_float();
        if (y == 0.0f)
            throw division_by_zero();
        return T(static_cast<float>(std::fmod(static_cast<double>(a.to_float()), static_cast<double>(y))));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (b == T{0})
            throw division_by_zero();
        return std::fmod(a, b);
    } else {
        if (b == T{0})
            throw division_by_zero();
        if constexpr (std::is_signed_v<T> || std::is_same_v<T, __int128>) {
            // The smallest value by -1 overflows the quotient; its remainder is 0.
            if (b == T{-1})
                return T{0};
        }
        return static_cast<T>(a % b);
    }
}

} // namespace nd::impl
