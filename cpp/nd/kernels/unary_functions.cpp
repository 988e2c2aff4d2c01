/*
 * Both functions pick an element type from the dtype and wrap the operand in a lazy unary kernel
 * of that type. abs keeps the operand's dtype, while sqrt first casts to a floating one.
 */
#include "nd/kernels/unary_functions.hpp"

#include <type_traits>

#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/kernels/unary_ops.hpp"
#include "nd/values/element_conversion.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

array abs(array a)
{
    const dtype d = a.dtype();
    if (is_non_numeric(d)) {
        throw non_numeric_dtype(dtype_name(d));
    }
    return visit_dtype(d, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        // Tested first because the arithmetic branch below would also accept these types; no
        // kernel is built for them.
        if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) {
            return std::move(a);
        } else if constexpr (std::is_arithmetic_v<T> || impl::is_f16_element<T> || std::is_same_v<T, __int128>) {
            // The 16-bit floats are class types, so is_arithmetic_v is false for them and they
            // need their own test.
            return make_unary_kernel<T>(std::move(a), &impl::abs_op<T>);
        } else {
            throw non_numeric_dtype(dtype_name(d));
        }
    });
}

array sqrt(array a)
{
    const dtype result = division_result_dtype(a.dtype());
    array operand = cast(std::move(a), result);
    switch (result) {
    case dtype::float16: return make_unary_kernel<base::half>(std::move(operand), &impl::sqrt_op<base::half>);
    case dtype::bfloat16: return make_unary_kernel<base::bfloat16>(std::move(operand), &impl::sqrt_op<base::bfloat16>);
    case dtype::float32: return make_unary_kernel<float>(std::move(operand), &impl::sqrt_op<float>);
    // Only float64 is left here.
    default: return make_unary_kernel<double>(std::move(operand), &impl::sqrt_op<double>);
    }
}

} // namespace nd
