#pragma once

// The element functions of the lazy unary operators: negation, absolute
// value and square root. Plain inline functions without state, so that the
// unary kernel can recognise them by address and call them inline in its
// evaluation loops.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/values/element_conversion.hpp"

namespace nd::impl {

// The element type of a negation: bool and the unsigned integers give the
// signed integer of their width, every other numeric type itself.
template <typename T>
struct negation_result {
    using type = T;
};
template <>
struct negation_result<bool> {
    using type = std::int8_t;
};
template <>
struct negation_result<std::uint8_t> {
    using type = std::int8_t;
};
template <>
struct negation_result<std::uint16_t> {
    using type = std::int16_t;
};
template <>
struct negation_result<std::uint32_t> {
    using type = std::int32_t;
};
template <>
struct negation_result<std::uint64_t> {
    using type = std::int64_t;
};
template <typename T>
using negation_result_t = typename negation_result<T>::type;

// The smallest value of a signed integer type, the 128-bit one included.
template <typename T>
constexpr T smallest_signed() noexcept
{
    if constexpr (std::is_same_v<T, __int128>) {
        return static_cast<T>(static_cast<unsigned __int128>(1) << 127);
    } else {
        return std::numeric_limits<T>::min();
    }
}

template <typename T>
inline constexpr bool signed_integer = std::is_same_v<T, __int128> || (std::is_integral_v<T> && std::is_signed_v<T>);

// Whether the negation of v is a value of its dtype: not for the smallest
// signed value, nor for an unsigned value above 2^(bits - 1), whose negation
// is below the smallest value of the signed type of its width.
template <typename T>
bool negation_fits(T v) noexcept
{
    if constexpr (!checked_integer<T>) {
        return true;
    } else if constexpr (signed_integer<T>) {
        return v != smallest_signed<T>();
    } else {
        return v <= static_cast<T>(T{1} << (sizeof(T) * 8 - 1));
    }
}

// Whether the absolute value of v is a value of its dtype: not for the
// smallest signed value.
template <typename T>
bool absolute_fits(T v) noexcept
{
    if constexpr (signed_integer<T>) {
        return v != smallest_signed<T>();
    } else {
        return true;
    }
}

template <typename T>
std::string element_text(T v)
{
    using wide = std::conditional_t<signed_integer<T>, __int128, unsigned __int128>;
    return integer_text(static_cast<wide>(v));
}

// "Integer overflow in negation of {dtype}: -({v})".
template <typename T>
[[noreturn]] void refuse_negation(T v)
{
    throw_overflow_of("negation", dtype_name(dtype_of_v<T>), "-(" + element_text(v) + ")");
}

// "Integer overflow in ABS of {dtype}: ABS({v})".
template <typename T>
[[noreturn]] void refuse_absolute(T v)
{
    throw_overflow_of("ABS", dtype_name(dtype_of_v<T>), "ABS(" + element_text(v) + ")");
}

// Integers negate in two's complement; the 16-bit floats flip bit 15 of
// their pattern and float and double their sign bit, without any
// conversion, so a NaN keeps its payload. The wrapping form serves loops
// that checked their elements with negation_fits first.
template <typename T>
negation_result_t<T> negate_wrapping(T v) noexcept
{
    using R = negation_result_t<T>;
    if constexpr (std::is_same_v<T, bool>) {
        return static_cast<R>(v ? -1 : 0);
    } else if constexpr (is_f16_element<T>) {
        return T::from_bits(static_cast<std::uint16_t>(v.bits() ^ 0x8000u));
    } else if constexpr (std::is_floating_point_v<T>) {
        return -v;
    } else {
        using U = unsigned_of_t<T>;
        return static_cast<R>(static_cast<U>(U{0} - static_cast<U>(v)));
    }
}

// The negation; an integer whose negation does not fit its dtype (the
// smallest signed value, uint8 200) is refused.
template <typename T>
negation_result_t<T> negate_op(T v)
{
    if constexpr (checked_integer<T>) {
        if (!negation_fits(v)) [[unlikely]] {
            refuse_negation(v);
        }
    }
    return negate_wrapping(v);
}

// The absolute value of a signed or floating element. The 16-bit floats
// clear their sign bit, except that a NaN becomes the canonical quiet NaN of
// its format (float16 0x7E00, bfloat16 0x7FC0). The wrapping form serves
// loops that checked their elements with absolute_fits first.
template <typename T>
T abs_wrapping(T v) noexcept
{
    if constexpr (is_f16_element<T>) {
        constexpr bool half = std::is_same_v<T, base::half>;
        constexpr std::uint16_t infinity = half ? 0x7C00u : 0x7F80u;
        constexpr std::uint16_t quiet_nan = half ? 0x7E00u : 0x7FC0u;
        const auto magnitude = static_cast<std::uint16_t>(v.bits() & 0x7FFFu);
        return T::from_bits(magnitude > infinity ? quiet_nan : magnitude);
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::fabs(v);
    } else {
        using U = unsigned_of_t<T>;
        return v < 0 ? static_cast<T>(static_cast<U>(U{0} - static_cast<U>(v))) : v;
    }
}

// The absolute value; the smallest signed integer, whose absolute value
// does not fit its dtype, is refused.
template <typename T>
T abs_op(T v)
{
    if constexpr (signed_integer<T>) {
        if (!absolute_fits(v)) [[unlikely]] {
            refuse_absolute(v);
        }
    }
    return abs_wrapping(v);
}

// The square root of a floating element; the 16-bit floats compute in
// float32 and round back.
template <typename T>
T sqrt_op(T v) noexcept
{
    if constexpr (is_f16_element<T>) {
        return T(std::sqrt(v.to_float()));
    } else {
        return std::sqrt(v);
    }
}

// Refuses the first element of `values` whose negation or absolute value
// would not fit its dtype, when `op` is that operation; one branch-free pass
// first, so that the common case costs a vectorised scan. Any other
// operation checks nothing. Loops that call with_known_unary_op's inline
// forms run this first.
template <typename From, typename To>
void check_unary_elements(To (*op)(From), std::span<const From> values)
{
    if constexpr (checked_integer<From> && std::is_same_v<negation_result_t<From>, To>) {
        if (op == &negate_op<From>) {
            bool all = true;
            for (const From v : values) {
                all &= negation_fits(v);
            }
            if (!all) [[unlikely]] {
                for (const From v : values) {
                    if (!negation_fits(v)) {
                        refuse_negation(v);
                    }
                }
            }
            return;
        }
    }
    if constexpr (signed_integer<From> && std::is_same_v<From, To>) {
        if (op == &abs_op<From>) {
            bool all = true;
            for (const From v : values) {
                all &= absolute_fits(v);
            }
            if (!all) [[unlikely]] {
                for (const From v : values) {
                    if (!absolute_fits(v)) {
                        refuse_absolute(v);
                    }
                }
            }
        }
    }
}

// Calls body with the element function as a callable the compiler can see
// through when it is one of the functions above, so that evaluation loops
// inline and vectorise it; any other function is called through its
// pointer.
template <typename From, typename To, typename Body>
void with_known_unary_op(To (*op)(From), Body&& body)
{
    if constexpr (std::is_same_v<negation_result_t<From>, To>) {
        if (op == &negate_op<From>) {
            return body([](From x) { return negate_wrapping<From>(x); });
        }
    }
    if constexpr (std::is_same_v<From, To> && !std::is_same_v<From, bool> && !std::is_unsigned_v<From>) {
        if (op == &abs_op<From>) {
            return body([](From x) { return abs_wrapping<From>(x); });
        }
    }
    if constexpr (std::is_same_v<From, To> && (std::is_floating_point_v<From> || is_f16_element<From>)) {
        if (op == &sqrt_op<From>) {
            return body([](From x) { return sqrt_op<From>(x); });
        }
    }
    body(op);
}

} // namespace nd::impl
