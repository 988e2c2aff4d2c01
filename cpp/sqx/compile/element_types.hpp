#pragma once

// One compiled instance per element type: the compilers choose the instance
// from the column's dtype once, so evaluation never switches on a dtype.

#include <string>
#include <type_traits>

#include "base/f16.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace sqx::impl {

// Calls f(std::type_identity<T>{}) for the element type T of a dtype:
// std::string for str. object and bytes throw nd::non_numeric_dtype, a code
// past int128 nd::unknown_dtype.
template <typename F>
decltype(auto) with_element_type(nd::dtype d, F&& f)
{
    switch (d) {
    case nd::dtype::boolean: return f(std::type_identity<bool>{});
    case nd::dtype::uint8: return f(std::type_identity<std::uint8_t>{});
    case nd::dtype::uint16: return f(std::type_identity<std::uint16_t>{});
    case nd::dtype::uint32: return f(std::type_identity<std::uint32_t>{});
    case nd::dtype::uint64: return f(std::type_identity<std::uint64_t>{});
    case nd::dtype::int8: return f(std::type_identity<std::int8_t>{});
    case nd::dtype::int16: return f(std::type_identity<std::int16_t>{});
    case nd::dtype::int32: return f(std::type_identity<std::int32_t>{});
    case nd::dtype::int64: return f(std::type_identity<std::int64_t>{});
    case nd::dtype::int128: return f(std::type_identity<__int128>{});
    case nd::dtype::float32: return f(std::type_identity<float>{});
    case nd::dtype::float64: return f(std::type_identity<double>{});
    case nd::dtype::float16: return f(std::type_identity<base::half>{});
    case nd::dtype::bfloat16: return f(std::type_identity<base::bfloat16>{});
    case nd::dtype::str: return f(std::type_identity<std::string>{});
    case nd::dtype::object: throw nd::non_numeric_dtype("object");
    case nd::dtype::bytes: throw nd::non_numeric_dtype("bytes");
    default: throw nd::unknown_dtype();
    }
}

template <typename T>
inline constexpr bool is_unsigned_element_v =
    std::is_same_v<T, bool> || (std::is_integral_v<T> && std::is_unsigned_v<T>);

} // namespace sqx::impl
