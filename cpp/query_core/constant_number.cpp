/*
 * Reduces a literal under any number of negations to a 64-bit integer or a double. Both public
 * forms forward to number_of, which recurses to the literal, converts it there and applies the
 * negations on the way back. Integer results saturate instead of overflowing.
 */
#include "query_core/constant_number.hpp"

#include <cmath>
#include <limits>

#include "query_core/exception.hpp"

namespace query_core {
namespace {

constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
std::int64_t truncate(double value) noexcept
{
    // 2^63 is the first double above the range; NaN, which no literal
    // produces, is read as 0 rather than left to an undefined conversion.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return int64_max;
    }
    // The comparison is strict because -2^63 itself fits the range, unlike +2^63 above.
    if (value < -9223372036854775808.0) {
        return int64_min;
    }
    return static_cast<std::int64_t>(value);
}

template <typename T>
T negated(T value) noexcept
{
    // The smallest integer has no positive counterpart, so its negation saturates.
    if constexpr (std::is_same_v<T, std::int64_t>) {
        return value == int64_min ? int64_max : -value;
    } else {
        return -value;
    }
}

template <typename T>
T number_of(const expr& e)
{
    switch (e.tag()) {
    case expr_tag::float_literal:
        if constexpr (std::is_same_v<T, std::int64_t>) {
            return truncate(e.get<double>());
        } else {
            return e.get<double>();
        }
    case expr_tag::integer_literal: return static_cast<T>(e.get<std::int64_t>());
    case expr_tag::string_literal: throw expr_error("Can't convert string to number.");
    case expr_tag::column: throw expr_error("Tensor should be on the left side of the expression");
    // The operand is converted before the sign is applied: as an integer, -(1e19) saturates to
    // 9223372036854775807 first and ends as -9223372036854775807.
    case expr_tag::unary: {
        const auto& unary = e.get<unary_expr>();
        if (unary.op != unary_op::negate) {
            throw expr_error("Can't get value of the expression");
        }
        return negated(number_of<T>(*unary.operand));
    }
    case expr_tag::parameter:
        throw expr_error("A parameter can't stand for a constant number; write the number itself.");
    default: throw expr_error("Expected a constant number.");
    }
}

} // namespace

template <>
std::int64_t constant_number<std::int64_t>(const expr& e)
{
    return number_of<std::int64_t>(e);
}

template <>
double constant_number<double>(const expr& e)
{
    return number_of<double>(e);
}

} // namespace query_core
