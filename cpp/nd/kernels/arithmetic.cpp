/*
 * Turns an arithmetic operator on two arrays into a typed kernel. Each public operator first
 * settles a result dtype, then apply maps that runtime dtype to an element type, picks the
 * matching element function and passes its pointer to make_binary_kernel along with the operands.
 * The impl functions build the text of the integer overflow exceptions that the element functions
 * in arithmetic_ops.hpp raise.
 */
#include "nd/kernels/arithmetic.hpp"

#include <string>
#include <type_traits>

#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

[[noreturn]] void throw_not_numeric(dtype d)
{
    if (is_non_numeric(d)) {
        throw non_numeric_dtype(dtype_name(d));
    }
    throw unknown_dtype();
}

// One family of element functions, chosen by the result's element type.
enum class operation { add, subtract, multiply, divide, mod };

// The bare address matters: with_known_op compares the pointer with these same functions to choose
// an inlined loop, so a wrapper would fall back to a call per element. The branches must stay `if
// constexpr`, since divide_op does not exist for integer types.
template <operation O, typename T>
constexpr auto element_function() noexcept
{
    if constexpr (O == operation::add) {
        return &impl::add_op<T>;
    } else if constexpr (O == operation::subtract) {
        return &impl::subtract_op<T>;
    } else if constexpr (O == operation::multiply) {
        return &impl::multiply_op<T>;
    } else if constexpr (O == operation::divide) {
        return &impl::divide_op<T>;
    } else {
        // Catches every remaining operation, so a new enumerator without its own branch would
        // silently compute remainders.
        return &impl::mod_op<T>;
    }
}

template <operation O>
array apply(dtype result, array left, array right)
{
    if (!is_numeric(result)) {
        throw_not_numeric(result);
    }
    // The lambda is compiled for each type visit_dtype can pass, hence the compile-time branches.
    // The explicit return type is needed because the throwing branches return nothing.
    return visit_dtype(result, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        if constexpr (!impl::inline_scalar<T>) {
            throw_not_numeric(result);
        } else if constexpr (O == operation::divide && !(std::is_floating_point_v<T> || impl::is_f16_element<T>)) {
            // division_result_dtype gives floating types only.
            throw_not_numeric(result);
        } else {
            return make_binary_kernel<T>(std::move(left), std::move(right), element_function<O, T>());
        }
    });
}

} // namespace

namespace impl {

std::string integer_text(unsigned __int128 v)
{
    std::string digits;
    // The body runs before the test so that zero yields "0" rather than an empty string. For 305
    // the text grows as "5", "05", "305".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

std::string integer_text(__int128 v)
{
    // The magnitude of the smallest value is taken on the unsigned type.
    const auto magnitude = v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
    // The magnitude is unsigned, so this picks the other overload instead of recursing. For -5 the
    // cast gives 2^128 - 5, and subtracting that from 0 wraps to 5, giving "-5".
    return (v < 0 ? "-" : "") + integer_text(magnitude);
}

void throw_integer_overflow(integer_operation o, std::string_view dtype, const std::string& left,
                            const std::string& right)
{
    const char* name = o == integer_operation::add        ? "addition"
                       : o == integer_operation::subtract ? "subtraction"
                                                          : "multiplication";
    const char* sign = o == integer_operation::add ? " + " : o == integer_operation::subtract ? " - " : " * ";
    throw integer_overflow("Integer overflow in " + std::string(name) + " of " + std::string(dtype) + ": " + left +
                           sign + right);
}

void throw_overflow_of(std::string_view operation, std::string_view dtype, const std::string& detail)
{
    throw integer_overflow("Integer overflow in " + std::string(operation) + " of " + std::string(dtype) +
                           (detail.empty() ? std::string() : ": " + detail));
}

} // namespace impl

dtype division_result_dtype(dtype promoted)
{
    switch (promoted) {
    case dtype::boolean:
    case dtype::uint8:
    case dtype::uint16:
    case dtype::int8:
    case dtype::int16: return dtype::float16;
    case dtype::uint32:
    case dtype::int32:
    case dtype::float32: return dtype::float32;
    case dtype::uint64:
    case dtype::int64:
    case dtype::int128:
    case dtype::float64: return dtype::float64;
    case dtype::bfloat16: return dtype::bfloat16;
    case dtype::float16: return dtype::float16;
    default: throw non_numeric_dtype(dtype_name(promoted));
    }
}

array add(array left, array right)
{
    // Taken before the moves: argument evaluation order is unspecified, so asking for the dtypes
    // inside the call could read a moved-from operand.
    const dtype d = promoted_dtype(left.dtype(), right.dtype());
    return apply<operation::add>(d, std::move(left), std::move(right));
}

array subtract(array left, array right)
{
    const dtype d = promoted_dtype(left.dtype(), right.dtype());
    return apply<operation::subtract>(d, std::move(left), std::move(right));
}

array multiply(array left, array right)
{
    const dtype d = promoted_dtype(left.dtype(), right.dtype());
    return apply<operation::multiply>(d, std::move(left), std::move(right));
}

array divide(array left, array right)
{
    // With operands promoted to int32 the kernel runs in float32, so 7 / 2 gives 3.5.
    const dtype d = division_result_dtype(promoted_dtype(left.dtype(), right.dtype()));
    return apply<operation::divide>(d, std::move(left), std::move(right));
}

array mod(array left, array right)
{
    const dtype d = promoted_dtype(left.dtype(), right.dtype());
    return apply<operation::mod>(d, std::move(left), std::move(right));
}

} // namespace nd
