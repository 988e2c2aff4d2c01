#pragma once

// The element functions of the arithmetic operators: plain functions of two
// elements of one type, inline so that the evaluation loops vectorise them.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/element_conversion.hpp"
#include "nd/values/exceptions.hpp"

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

// The integer element types whose sums, differences and products are
// checked: every integer but bool, the 128-bit one included.
template <typename T>
inline constexpr bool checked_integer =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, __int128>;

// Whether a wider exact value of elements of T, an integer type of at most
// 64 bits, is itself a value of T.
template <typename T, typename W>
bool fits(W total) noexcept
{
    if constexpr (std::is_signed_v<T>) {
        return total >= static_cast<W>(std::numeric_limits<T>::min()) &&
               total <= static_cast<W>(std::numeric_limits<T>::max());
    } else {
        return total <= static_cast<W>(std::numeric_limits<T>::max());
    }
}

// The integer operations, as their overflow builtins: each stores the
// wrapped result and answers whether the true one does not fit T.
enum class integer_operation { add, subtract, multiply };

template <integer_operation O, typename T>
inline bool overflows(T a, T b, T& result) noexcept
{
    if constexpr (O == integer_operation::add) {
        return __builtin_add_overflow(a, b, &result);
    } else if constexpr (O == integer_operation::subtract) {
        return __builtin_sub_overflow(a, b, &result);
    } else {
        return __builtin_mul_overflow(a, b, &result);
    }
}

std::string integer_text(__int128 v);
std::string integer_text(unsigned __int128 v);

[[noreturn]] void throw_integer_overflow(integer_operation o, std::string_view dtype, const std::string& left,
                                         const std::string& right);

// "Integer overflow in {operation} of {dtype}", followed by ": {detail}" when
// the detail is not empty: the refusal of a sum, product, dot product,
// negation or absolute value whose result does not fit its dtype.
[[noreturn]] void throw_overflow_of(std::string_view operation, std::string_view dtype, const std::string& detail);

// Refuses the operation of a and b, whose result does not fit T.
template <integer_operation O, typename T>
[[noreturn]] void overflow_of(T a, T b)
{
    using wide = std::conditional_t<std::is_signed_v<T> || std::is_same_v<T, __int128>, __int128, unsigned __int128>;
    throw_integer_overflow(O, dtype_name(dtype_of_v<T>), integer_text(static_cast<wide>(a)),
                           integer_text(static_cast<wide>(b)));
}

template <integer_operation O, typename T>
inline T checked(T a, T b)
{
    T result;
    if (overflows<O>(a, b, result)) [[unlikely]] {
        overflow_of<O>(a, b);
    }
    return result;
}

// The sum and product of the matrix product of the non-integer types (its
// integers are computed exactly and refused when they do not fit), in the
// arithmetic of the operators below.
template <typename T>
T add_op(T a, T b);
template <typename T>
T multiply_op(T a, T b);

template <typename T>
T wrapping_add(T a, T b) noexcept
{
    if constexpr (checked_integer<T>) {
        T result;
        (void)__builtin_add_overflow(a, b, &result);
        return result;
    } else {
        return add_op<T>(a, b);
    }
}

template <typename T>
T wrapping_multiply(T a, T b) noexcept
{
    if constexpr (checked_integer<T>) {
        T result;
        (void)__builtin_mul_overflow(a, b, &result);
        return result;
    } else {
        return multiply_op<T>(a, b);
    }
}

template <typename T>
T add_op(T a, T b)
{
    if constexpr (std::is_same_v<T, bool>) {
        return a || b;
    } else if constexpr (is_f16_element<T>) {
        return T(a.to_float() + b.to_float());
    } else if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        return checked<integer_operation::add>(a, b);
    }
}

template <typename T>
T subtract_op(T a, T b)
{
    if constexpr (std::is_same_v<T, bool>) {
        return a != b;
    } else if constexpr (is_f16_element<T>) {
        return T(a.to_float() - b.to_float());
    } else if constexpr (std::is_floating_point_v<T>) {
        return a - b;
    } else {
        return checked<integer_operation::subtract>(a, b);
    }
}

template <typename T>
T multiply_op(T a, T b)
{
    if constexpr (std::is_same_v<T, bool>) {
        return a && b;
    } else if constexpr (is_f16_element<T>) {
        return T(a.to_float() * b.to_float());
    } else if constexpr (std::is_floating_point_v<T>) {
        return a * b;
    } else {
        return checked<integer_operation::multiply>(a, b);
    }
}

// True division exists for the floating types only; a zero divisor gives an
// infinity or NaN.
template <typename T>
    requires(std::is_floating_point_v<T> || is_f16_element<T>)
T divide_op(T a, T b) noexcept
{
    if constexpr (is_f16_element<T>) {
        return T(a.to_float() / b.to_float());
    } else {
        return a / b;
    }
}

// The remainder with the dividend's sign. A zero divisor throws
// nd::division_by_zero (a floating -0.0 too; a NaN divisor does not).
template <typename T>
T mod_op(T a, T b)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (!b) {
            throw division_by_zero();
        }
        return false;
    } else if constexpr (is_f16_element<T>) {
        const float y = b.to_float();
        if (y == 0.0f) {
            throw division_by_zero();
        }
        return T(static_cast<float>(std::fmod(static_cast<double>(a.to_float()), static_cast<double>(y))));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (b == T{0}) {
            throw division_by_zero();
        }
        return std::fmod(a, b);
    } else {
        if (b == T{0}) {
            throw division_by_zero();
        }
        if constexpr (std::is_signed_v<T> || std::is_same_v<T, __int128>) {
            // The smallest value by -1 overflows the quotient; its remainder is 0.
            if (b == T{-1}) {
                return T{0};
            }
        }
        return static_cast<T>(a % b);
    }
}

} // namespace nd::impl
