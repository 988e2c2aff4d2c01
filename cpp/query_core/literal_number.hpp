#pragma once

// The number a query literal denotes, and its conversion to the element type
// of the column it is compared with.
//
// A literal is first evaluated in a wide form (a 128-bit integer or a double,
// minus signs applied there), then narrowed once. Narrowing never wraps or
// saturates silently:
// - a value to test for equality (IN lists) that the element type cannot
//   hold has no value: `x IN (300)` on uint8 matches nothing;
// - a range bound is clamped to the element type's range and rounded towards
//   the inside of the range, so `x BETWEEN 0 AND 300` on uint8 keeps every
//   row and `x BETWEEN 1.5 AND 3` on an integer column starts at 2; a
//   floating bound moves to the nearest value of the type inside the range.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/f16.hpp"

namespace sqx::impl {

// A literal's value before narrowing: exactly one of the two is meaningful.
struct literal_number {
    bool is_float = false;
    __int128 integer = 0;
    double real = 0.0;

    static literal_number of_integer(__int128 v) noexcept { return {false, v, 0.0}; }
    static literal_number of_float(double v) noexcept { return {true, 0, v}; }

    [[nodiscard]] literal_number negated() const noexcept { return is_float ? of_float(-real) : of_integer(-integer); }
    [[nodiscard]] bool is_zero() const noexcept { return is_float ? real == 0.0 : integer == 0; }
};

// Which side of a range a bound limits.
enum class bound_side : std::uint8_t { lower, upper };

template <typename T>
inline constexpr bool is_half_type_v = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

template <typename T>
inline constexpr bool is_integer_element_v =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, __int128>;

// 64-bit integer columns meet a floating literal as the comparison kernels
// compare them: the column's value converted to double first, so a literal
// of magnitude 2^53 or more equals every value that rounds to it.
template <typename T>
inline constexpr bool compares_as_double_v = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 8;

namespace detail {

template <typename T>
constexpr __int128 lowest_of() noexcept
{
    if constexpr (std::is_same_v<T, __int128>) {
        return -(static_cast<__int128>(1) << 126) * 2;
    } else {
        return static_cast<__int128>(std::numeric_limits<T>::lowest());
    }
}

template <typename T>
constexpr __int128 highest_of() noexcept
{
    if constexpr (std::is_same_v<T, __int128>) {
        return ~lowest_of<__int128>();
    } else {
        return static_cast<__int128>(std::numeric_limits<T>::max());
    }
}

// The double nearest to 2^bits, exact for every width used here.
inline double power_of_two(int bits) noexcept
{
    return std::ldexp(1.0, bits);
}

template <typename T>
constexpr int value_bits() noexcept
{
    if constexpr (std::is_same_v<T, __int128>) {
        return 127;
    } else {
        return std::numeric_limits<T>::digits;
    }
}

// A floating value that is a whole number inside T's range, as T.
template <typename T>
std::optional<T> whole_float_to_integer(double v) noexcept
{
    // T's range is [-2^bits, 2^bits) for signed and [0, 2^bits) for unsigned
    // types; both ends are exact doubles.
    const double upper = power_of_two(value_bits<T>());
    const double lower = std::is_signed_v<T> || std::is_same_v<T, __int128> ? -upper : 0.0;
    if (!(v >= lower && v < upper)) {
        return std::nullopt;
    }
    return static_cast<T>(static_cast<__int128>(v));
}

template <typename F>
F to_floating(const literal_number& n) noexcept
{
    if constexpr (std::is_same_v<F, double>) {
        return n.is_float ? n.real : static_cast<double>(n.integer);
    } else if constexpr (std::is_same_v<F, float>) {
        return n.is_float ? static_cast<float>(n.real) : static_cast<float>(n.integer);
    } else {
        return F(to_floating<float>(n));
    }
}

template <typename F>
double widened(F v) noexcept
{
    if constexpr (is_half_type_v<F>) {
        return static_cast<double>(static_cast<float>(v));
    } else {
        return static_cast<double>(v);
    }
}

// The floating value nearest a literal, and on which side of the literal it
// lies. Whatever the rounding, no value of F lies strictly between the two,
// so a comparison with the literal is one with `key` and `side`.
template <typename F>
struct floating_place {
    bool nan = false;
    F key{};
    int side = 0; // -1: key below the literal, 0: equal, 1: above
};

template <typename F>
floating_place<F> floating_place_of(const literal_number& n) noexcept
{
    floating_place<F> p;
    if (n.is_float && std::isnan(n.real)) {
        p.nan = true;
        return p;
    }
    p.key = to_floating<F>(n);
    // Every int64 and every double is exact as a long double.
    const long double exact = n.is_float ? static_cast<long double>(n.real) : static_cast<long double>(n.integer);
    const long double key = static_cast<long double>(widened(p.key));
    p.side = key < exact ? -1 : (key > exact ? 1 : 0);
    return p;
}

// The next value of F above (up) or below v; an infinity has none beyond it.
template <typename F>
F next_floating(F v, bool up) noexcept
{
    if constexpr (is_half_type_v<F>) {
        const std::uint16_t bits = v.bits();
        const std::uint16_t magnitude = bits & 0x7FFFu;
        if (magnitude == 0) {
            return F::from_bits(up ? 0x0001u : 0x8001u);
        }
        // Away from zero on the value's side is one more in magnitude.
        const bool away = up == ((bits & 0x8000u) == 0);
        const std::uint16_t infinite = F(std::numeric_limits<float>::infinity()).bits() & 0x7FFFu;
        if (away && magnitude >= infinite) {
            return v;
        }
        return F::from_bits(static_cast<std::uint16_t>(away ? bits + 1 : bits - 1));
    } else {
        return std::nextafter(v, up ? std::numeric_limits<F>::infinity() : -std::numeric_limits<F>::infinity());
    }
}

// The least value of T whose double is at or above v (strictly above it when
// `strict`), or nothing. The conversion never decreases, so a bisection over
// T's range finds it.
template <typename T>
std::optional<T> first_double_at(double v, bool strict) noexcept
{
    const auto passes = [&](__int128 x) {
        const double d = static_cast<double>(static_cast<T>(x));
        return strict ? d > v : d >= v;
    };
    __int128 low = lowest_of<T>();
    __int128 high = highest_of<T>();
    if (!passes(high)) {
        return std::nullopt;
    }
    while (low < high) {
        const __int128 middle = low + (high - low) / 2;
        if (passes(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return static_cast<T>(low);
}

} // namespace detail

// The literal as a value of T for an equality test, or nothing when T cannot
// hold it: an integer outside T's range, a fraction for an integer type, a
// finite number beyond a floating type's range. bool takes any number, true
// when it is not zero.
template <typename T>
std::optional<T> exact_value(const literal_number& n) noexcept
{
    if constexpr (std::is_same_v<T, bool>) {
        return !n.is_zero();
    } else if constexpr (is_integer_element_v<T>) {
        if (n.is_float) {
            if (std::trunc(n.real) != n.real) {
                return std::nullopt;
            }
            return detail::whole_float_to_integer<T>(n.real);
        }
        if (n.integer < detail::lowest_of<T>() || n.integer > detail::highest_of<T>()) {
            return std::nullopt;
        }
        return static_cast<T>(n.integer);
    } else {
        // Only a literal that is exactly a value of T equals one.
        const auto p = detail::floating_place_of<T>(n);
        if (p.nan || p.side != 0) {
            return std::nullopt;
        }
        return p.key;
    }
}

// The literal as a bound of a range over T: clamped into T's range and, for
// integer types, rounded towards the inside of the range (a lower bound up,
// an upper bound down). A bound beyond T's range on its outer side (a lower
// bound below the minimum) bounds nothing away; one beyond it on the inner
// side (a lower bound above the maximum) leaves no value, reported as
// `empty`.
template <typename T>
struct bound_result {
    T value{};
    // No value of T satisfies the bound.
    bool empty = false;
};

template <typename T>
bound_result<T> bound_value(const literal_number& n, bound_side side) noexcept
{
    if constexpr (std::is_same_v<T, bool>) {
        // false < true; a bound strictly between the two rounds inwards.
        const double v = n.is_float ? n.real : static_cast<double>(n.integer);
        if (std::isnan(v)) {
            return {false, true};
        }
        if (side == bound_side::lower) {
            if (v > 1.0) {
                return {true, true};
            }
            return {v > 0.0, false};
        }
        if (v < 0.0) {
            return {false, true};
        }
        return {v >= 1.0, false};
    } else if constexpr (is_integer_element_v<T>) {
        constexpr __int128 lo = detail::lowest_of<T>();
        constexpr __int128 hi = detail::highest_of<T>();
        __int128 v = 0;
        if (n.is_float) {
            if (std::isnan(n.real)) {
                return {T{}, true};
            }
            if constexpr (compares_as_double_v<T>) {
                if (side == bound_side::lower) {
                    const auto first = detail::first_double_at<T>(n.real, false);
                    return first ? bound_result<T>{*first, false} : bound_result<T>{static_cast<T>(hi), true};
                }
                const auto past = detail::first_double_at<T>(n.real, true);
                if (!past) {
                    return {static_cast<T>(hi), false};
                }
                if (static_cast<__int128>(*past) == lo) {
                    return {static_cast<T>(lo), true};
                }
                return {static_cast<T>(*past - 1), false};
            }
            const double r = side == bound_side::lower ? std::ceil(n.real) : std::floor(n.real);
            const double upper = detail::power_of_two(detail::value_bits<T>());
            const double lower = std::is_signed_v<T> || std::is_same_v<T, __int128> ? -upper : 0.0;
            if (r >= upper) {
                return {static_cast<T>(hi), side == bound_side::lower};
            }
            if (r < lower) {
                return {static_cast<T>(lo), side == bound_side::upper};
            }
            v = static_cast<__int128>(r);
        } else {
            v = n.integer;
        }
        if (v > hi) {
            return {static_cast<T>(hi), side == bound_side::lower};
        }
        if (v < lo) {
            return {static_cast<T>(lo), side == bound_side::upper};
        }
        return {static_cast<T>(v), false};
    } else {
        // A bound that is no value of T moves to the nearest value inside the
        // range; beyond the finite values that is an infinity or the largest
        // finite value.
        const auto p = detail::floating_place_of<T>(n);
        if (p.nan) {
            return {T{}, true};
        }
        const bool outside = side == bound_side::lower ? p.side < 0 : p.side > 0;
        return {outside ? detail::next_floating(p.key, side == bound_side::lower) : p.key, false};
    }
}

// The values of T equal to the literal, lowest and highest: one value or
// none, except for a floating literal on a 64-bit integer column, which
// equals every value whose double it is.
template <typename T>
struct equal_values {
    T low{};
    T high{};
    bool empty = true;
};

template <typename T>
equal_values<T> equal_range(const literal_number& n) noexcept
{
    if constexpr (compares_as_double_v<T>) {
        if (n.is_float) {
            if (std::isnan(n.real)) {
                return {};
            }
            const auto first = detail::first_double_at<T>(n.real, false);
            const auto past = detail::first_double_at<T>(n.real, true);
            if (!first || (past && *past == *first)) {
                return {};
            }
            return {*first, past ? static_cast<T>(*past - 1) : std::numeric_limits<T>::max(), false};
        }
    }
    if (const auto v = exact_value<T>(n)) {
        return {*v, *v, false};
    }
    return {};
}

} // namespace sqx::impl
