#pragma once

// The one conversion of an element value between the numeric element types,
// shared by nd::cast and nd::array::value<T>.
//
// - to bool: nonzero (NaN is nonzero; 16-bit floats are widened first);
// - from bool: 0 or 1 in the target type;
// - between integers (int128 included): two's complement, the low bits of the
//   target's width kept;
// - integer to floating: nearest, ties to even; to float16 and bfloat16
//   through float32;
// - floating to integer: truncation toward zero through a signed 32-bit
//   conversion (int8, uint8, int16, uint16, int32) or a signed 64-bit one
//   (uint32, int64), the target keeping its low bits; NaN and truncations
//   outside that conversion's range give its minimum. uint64 takes values of
//   2^63 and above through the signed conversion of the value less 2^63 with
//   bit 63 of the result complemented. int128 truncates through 128 bits and
//   gives its minimum for NaN and values outside its range;
// - between floating types: IEEE rounding to nearest, ties to even; float64
//   to a 16-bit float rounds to float32 first.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/f16.hpp"

namespace nd::impl {

template <typename T>
inline constexpr bool is_f16_element = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// The signed conversion of a floating value to 32 bits.
inline std::int32_t truncate_to_int32(double x) noexcept
{
    if (!(x > -2147483649.0 && x < 2147483648.0)) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(x);
}

// The signed conversion of a floating value to 64 bits.
inline std::int64_t truncate_to_int64(double x) noexcept
{
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(x);
}

template <typename To>
To floating_to_integer(double x) noexcept
{
    if constexpr (std::is_same_v<To, __int128>) {
        constexpr double limit = 1.7014118346046923e38; // 2^127
        if (!(x >= -limit && x < limit)) {
            return static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
        }
        return static_cast<__int128>(x);
    } else if constexpr (std::is_same_v<To, std::uint64_t>) {
        constexpr double two_63 = 9223372036854775808.0;
        if (x >= two_63) {
            return static_cast<std::uint64_t>(truncate_to_int64(x - two_63)) ^ (std::uint64_t{1} << 63);
        }
        return static_cast<std::uint64_t>(truncate_to_int64(x));
    } else if constexpr (sizeof(To) < 4 || std::is_same_v<To, std::int32_t>) {
        return static_cast<To>(truncate_to_int32(x));
    } else {
        return static_cast<To>(truncate_to_int64(x));
    }
}

template <typename To, typename From>
To convert_element(From v) noexcept
{
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (is_f16_element<From>) {
        return convert_element<To>(v.to_float());
    } else if constexpr (std::is_same_v<To, bool>) {
        return v != From{0};
    } else if constexpr (std::is_same_v<From, bool>) {
        if constexpr (is_f16_element<To>) {
            return To(v ? 1.0f : 0.0f);
        } else {
            return static_cast<To>(v ? 1 : 0);
        }
    } else if constexpr (is_f16_element<To>) {
        return To(static_cast<float>(v));
    } else if constexpr (std::is_floating_point_v<To>) {
        return static_cast<To>(v);
    } else if constexpr (std::is_floating_point_v<From>) {
        return floating_to_integer<To>(static_cast<double>(v));
    } else {
        return static_cast<To>(v);
    }
}

} // namespace nd::impl
