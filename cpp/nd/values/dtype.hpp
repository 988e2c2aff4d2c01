#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/f16.hpp"

namespace nd {

class dict;

// Element type code of an array, stored in one byte of the array header.
enum class dtype : std::uint8_t {
    boolean = 0,
    uint8 = 1,
    uint16 = 2,
    uint32 = 3,
    uint64 = 4,
    int8 = 5,
    int16 = 6,
    int32 = 7,
    int64 = 8,
    float32 = 9,
    float64 = 10,
    str = 11,
    object = 12,
    bytes = 13,
    bfloat16 = 14,
    float16 = 15,
    int128 = 16,
    unknown = 17,
};

inline constexpr std::uint8_t dtype_count = 18;

constexpr std::uint8_t to_code(dtype d) noexcept
{
    return static_cast<std::uint8_t>(d);
}

// The dtype's name ("bool", "uint8", ..., "unknown"); empty for codes above 17.
std::string_view dtype_name(dtype d) noexcept;

// Element size in bytes of a numeric dtype. str, object, bytes and codes of
// 17 and above have none and throw nd::unknown_dtype ("Dtype is unknown.").
std::size_t dtype_size(dtype d);

// Width used to turn byte counts into element counts without failing: the
// element size for numeric dtypes, 1 for str, object, bytes and unknown.
std::size_t dtype_width(dtype d) noexcept;

// str, object and bytes: elements without a fixed numeric width.
constexpr bool is_non_numeric(dtype d) noexcept
{
    return d == dtype::str || d == dtype::object || d == dtype::bytes;
}
// Codes 0 to 10 and 14 to 16.
constexpr bool is_numeric(dtype d) noexcept
{
    return to_code(d) <= 16 && !is_non_numeric(d);
}
// The integers of 8 to 64 bits, unsigned and signed (codes 1 to 8); not
// bool, not int128.
constexpr bool is_integral(dtype d) noexcept
{
    return to_code(d) >= 1 && to_code(d) <= 8;
}
// The dtypes whose element is a standard C++ arithmetic type: bool, the
// integers of 8 to 64 bits, float32 and float64 (codes 0 to 10). Their
// values are read and written as those types, with no conversion.
constexpr bool is_arithmetic(dtype d) noexcept
{
    return to_code(d) <= 10;
}
// bfloat16 and float16: 16-bit floats, kept as the bits of base::f16.
constexpr bool is_half_float(dtype d) noexcept
{
    return d == dtype::bfloat16 || d == dtype::float16;
}

// Case-insensitive parse of a dtype name or one of its aliases ("boolean",
// "int", "float", "text", "str32", "Any", "List"); never throws, returns
// dtype::unknown for any other text.
dtype dtype_from_name(std::string_view text) noexcept;

// Maps an element type to its dtype code (the element types held by arrays).
template <typename T>
struct dtype_of;

template <dtype D>
struct dtype_element;

#define ND_DTYPE_ELEMENT(type_, code_)                                                                                 \
    template <>                                                                                                        \
    struct dtype_of<type_> : std::integral_constant<dtype, dtype::code_> {};                                           \
    template <>                                                                                                        \
    struct dtype_element<dtype::code_> {                                                                               \
        using type = type_;                                                                                            \
    };

ND_DTYPE_ELEMENT(bool, boolean)
ND_DTYPE_ELEMENT(std::uint8_t, uint8)
ND_DTYPE_ELEMENT(std::uint16_t, uint16)
ND_DTYPE_ELEMENT(std::uint32_t, uint32)
ND_DTYPE_ELEMENT(std::uint64_t, uint64)
ND_DTYPE_ELEMENT(std::int8_t, int8)
ND_DTYPE_ELEMENT(std::int16_t, int16)
ND_DTYPE_ELEMENT(std::int32_t, int32)
ND_DTYPE_ELEMENT(std::int64_t, int64)
ND_DTYPE_ELEMENT(float, float32)
ND_DTYPE_ELEMENT(double, float64)
ND_DTYPE_ELEMENT(std::string_view, str)
ND_DTYPE_ELEMENT(nd::dict, object)
ND_DTYPE_ELEMENT(std::span<const std::uint8_t>, bytes)
ND_DTYPE_ELEMENT(base::bfloat16, bfloat16)
ND_DTYPE_ELEMENT(base::half, float16)
ND_DTYPE_ELEMENT(__int128, int128)

#undef ND_DTYPE_ELEMENT

template <typename T>
inline constexpr dtype dtype_of_v = dtype_of<T>::value;

template <dtype D>
using dtype_element_t = typename dtype_element<D>::type;

// Calls f(std::type_identity<T>{}) with the element type of a dtype of code 0
// to 16; code 17 and above throw nd::unknown_dtype.
template <typename F>
decltype(auto) visit_dtype(dtype d, F&& f);

} // namespace nd

#include "nd/values/exceptions.hpp"

namespace nd {

template <typename F>
decltype(auto) visit_dtype(dtype d, F&& f)
{
    switch (d) {
    case dtype::boolean: return f(std::type_identity<bool>{});
    case dtype::uint8: return f(std::type_identity<std::uint8_t>{});
    case dtype::uint16: return f(std::type_identity<std::uint16_t>{});
    case dtype::uint32: return f(std::type_identity<std::uint32_t>{});
    case dtype::uint64: return f(std::type_identity<std::uint64_t>{});
    case dtype::int8: return f(std::type_identity<std::int8_t>{});
    case dtype::int16: return f(std::type_identity<std::int16_t>{});
    case dtype::int32: return f(std::type_identity<std::int32_t>{});
    case dtype::int64: return f(std::type_identity<std::int64_t>{});
    case dtype::float32: return f(std::type_identity<float>{});
    case dtype::float64: return f(std::type_identity<double>{});
    case dtype::str: return f(std::type_identity<std::string_view>{});
    case dtype::object: return f(std::type_identity<nd::dict>{});
    case dtype::bytes: return f(std::type_identity<std::span<const std::uint8_t>>{});
    case dtype::bfloat16: return f(std::type_identity<base::bfloat16>{});
    case dtype::float16: return f(std::type_identity<base::half>{});
    case dtype::int128: return f(std::type_identity<__int128>{});
    default: break;
    }
    throw unknown_dtype();
}

} // namespace nd
