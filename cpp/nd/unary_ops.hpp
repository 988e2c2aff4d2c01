#pragma once

// The element functions of the lazy unary operators: negation, absolute
// value and square root. Plain inline functions without state, so that the
// unary kernel can recognise them by address and call them inline in its
// evaluation loops.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/arithmetic_ops.hpp"
#include "nd/element_conversion.hpp"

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

// Integers negate in two's complement with wrap-around (the minimum gives
// itself, uint8 200 gives 56); the 16-bit floats flip bit 15 of their
// pattern and float and double their sign bit, without any conversion, so a
// NaN keeps its payload.
template <typename T>
negation_result_t<T> negate_op(T v) noexcept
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

// The absolute value of a signed or floating element; the most negative
// integer stays as it is (its negation wraps). The 16-bit floats clear their
// sign bit, except that a NaN becomes the canonical quiet NaN of its format
// (float16 0x7E00, bfloat16 0x7FC0).
template <typename T>
T abs_op(T v) noexcept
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

// The square root of a floating element; the 16-bit floats compute in
// float32 and round back.
template <typename T>
T sqrt_op(T v) noexcept
{
    if constexpr (is_f16_element<T>)
        return T(std::sqrt(v.to_float()));
    else
        return std::sqrt(v);
}

// Calls body with the element function as a callable the compiler can see
// through when it is one of the functions above, so that evaluation loops
// inline and vectorise it; any other function is called through its
// pointer.
template <typename From, typename To, typename Body>
void with_known_unary_op(To (*op)(From), Body&& body)
{
    if constexpr (std::is_same_v<negation_result_t<From>, To>) {
        if (op == &negate_op<From>)
            return body([](From x) { return negate_op<From>(x); });
    }
    if constexpr (std::is_same_v<From, To> && !std::is_same_v<From, bool> && !std::is_unsigned_v<From>) {
        if (op == &abs_op<From>)
            return body([](From x) { return abs_op<From>(x); });
    }
    if constexpr (std::is_same_v<From, To> && (std::is_floating_point_v<From> || is_f16_element<From>)) {
        if (op == &sqrt_op<From>)
            return body([](From x) { return sqrt_op<From>(x); });
    }
    body(op);
}

} // namespace nd::impl
