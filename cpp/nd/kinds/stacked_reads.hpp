#pragma once

// Element reads shared by the stacked array kinds.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl::stacked {

// Element types whose own-width raw read returns the element's bits.
template <typename T>
inline constexpr bool has_own_width_read =
    !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
    !std::is_same_v<T, std::span<const std::uint8_t>> && !std::is_same_v<T, __int128>;

// The bit pattern of a value in the unsigned integer of its width.
template <typename U, typename T>
U bits_of(T value) noexcept
{
    static_assert(sizeof(U) == sizeof(T));
    U bits;
    std::memcpy(&bits, &value, sizeof(U));
    return bits;
}

// Element i of `a` read as T, as the bits of the unsigned integer U.
template <typename U, typename T>
U element_bits(const nd::array& a, std::uint64_t i)
{
    return bits_of<U>(a.template value<T>(i));
}

// Splits a flat element index into (row, position) for rows of `row_volume`
// elements. A row volume of 0 means the array has no elements at all.
inline std::pair<std::uint64_t, std::uint64_t> split_index(std::uint64_t i, std::int64_t row_volume)
{
    if (row_volume <= 0) {
        throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
    }
    const auto v = static_cast<std::uint64_t>(row_volume);
    return {i / v, i % v};
}

} // namespace nd::impl::stacked
