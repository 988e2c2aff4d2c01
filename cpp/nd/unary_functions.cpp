/*
 * Builds the element-wise absolute value and square root of an array. Each function settles the
 * element type from the dtype, then passes the operand and a matching element function to
 * make_unary_kernel. abs keeps the dtype, while sqrt first casts to the dtype that a division
 * would give.
 */
#include "nd/unary_functions.hpp"

#include <cmath>
#include <type_traits>

#include "nd/arithmetic.hpp"
#include "nd/element_conversion.hpp"
#include "nd/exceptions.hpp"
#include "nd/kernels_cast.hpp"
#include "nd/unary_kernel.hpp"

namespace nd {

namespace {

template <typename T>
T absolute(T v) noexcept
{
    if constexpr (impl::is_f16_element<T>) {
        // Clearing bit 15 drops the sign without a conversion, so a NaN keeps its payload: 0xFE01
        // becomes 0x7E01.
        return T::from_bits(static_cast<std::uint16_t>(v.bits() & 0x7FFFu));
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::fabs(v);
    } else {
        // Negated through the unsigned type, so that the minimum wraps to
        // itself instead of overflowing.
        using U = typename std::conditional_t<std::is_same_v<T, __int128>, std::type_identity<unsigned __int128>,
                                              std::make_unsigned<T>>::type;
        // For int8 -5 the unsigned value is 251, and 0 - 251 reduced modulo 256 gives 5; -128 maps
        // to 128, which reads back as -128.
        return v < 0 ? static_cast<T>(U{0} - static_cast<U>(v)) : v;
    }
}

template <typename T>
T square_root(T v) noexcept
{
    if constexpr (impl::is_f16_element<T>)
        return T(std::sqrt(v.to_float()));
    else
        return std::sqrt(v);
}

} // namespace

array abs(array a)
{
    const dtype d = a.dtype();
    if (is_non_numeric(d))
        throw non_numeric_dtype(dtype_name(d));
    return visit_dtype(d, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        // These types have no negative values, so the operand itself is handed back and no kernel
        // is built.
        if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) {
            return std::move(a);
        } else if constexpr (std::is_arithmetic_v<T> || impl::is_f16_element<T> || std::is_same_v<T, __int128>) {
            return make_unary_kernel<T>(std::move(a), &absolute<T>);
        } else {
            // Element types outside the branches above still instantiate this lambda, so they need
            // a body that compiles; it refuses them with the same exception as the check before
            // the dispatch.
            throw non_numeric_dtype(dtype_name(d));
        }
    });
}

array sqrt(array a)
{
    const dtype result = division_result_dtype(a.dtype());
    array operand = cast(std::move(a), result);
    // The template argument must match the dtype the operand was just cast to, because the kernel
    // reads elements as that type; any result not listed is treated as double.
    switch (result) {
    case dtype::float16: return make_unary_kernel<base::half>(std::move(operand), &square_root<base::half>);
    case dtype::bfloat16:
        return make_unary_kernel<base::bfloat16>(std::move(operand), &square_root<base::bfloat16>);
    case dtype::float32: return make_unary_kernel<float>(std::move(operand), &square_root<float>);
    default: return make_unary_kernel<double>(std::move(operand), &square_root<double>);
    }
}

} // namespace nd
