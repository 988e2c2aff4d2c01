#pragma once

// The element predicates of the comparison operators, called as
// predicate(left element, right element). Integers compare by the signedness
// of their type (bool: false < true; int128 as one signed 128-bit value);
// floating values follow the IEEE ordered comparison (a NaN operand makes
// every predicate but not-equal false, +0 equals -0); the 16-bit floats are
// widened to float32 exactly first. Dictionaries compare by their JSON
// forms (nd/dict_comparison.hpp); they are the only element type whose
// predicates can throw.

#include <type_traits>

#include "base/f16.hpp"

namespace nd {
class dict;
}

namespace nd::impl {

template <typename T>
inline constexpr bool never_throws_comparing = !std::is_same_v<T, nd::dict>;

template <typename T>
auto comparable(T v) noexcept
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        return v.to_float();
    } else {
        return v;
    }
}

template <typename T>
bool element_equal(T a, T b) noexcept(never_throws_comparing<T>)
{
    return comparable(a) == comparable(b);
}

template <typename T>
bool not_equal_op(T a, T b) noexcept(never_throws_comparing<T>)
{
    return comparable(a) != comparable(b);
}

template <typename T>
bool less_op(T a, T b) noexcept
{
    return comparable(a) < comparable(b);
}

template <typename T>
bool less_equal_op(T a, T b) noexcept
{
    return comparable(a) <= comparable(b);
}

template <typename T>
bool element_greater(T a, T b) noexcept
{
    return comparable(a) > comparable(b);
}

template <typename T>
bool element_greater_equal(T a, T b) noexcept
{
    return comparable(a) >= comparable(b);
}

// Two dictionaries are equal when their JSON forms are (icm::json_equal, the
// left one first); a dictionary without a JSON form (one held as a map of
// arrays) throws nd::invalid_operation "data() method is not implemented for
// this array.".
template <>
bool element_equal<nd::dict>(nd::dict a, nd::dict b);
template <>
bool not_equal_op<nd::dict>(nd::dict a, nd::dict b);

} // namespace nd::impl
