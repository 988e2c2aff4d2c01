#pragma once

#include <array>
#include <cstdint>

#include "nd/values/dtype.hpp"

namespace nd {

// The dtype in which an elementwise two-operand operation is computed: the
// entry at left code * 18 + right code. The table is symmetric.
extern const std::array<std::uint8_t, dtype_count * dtype_count> binary_result_dtype;

// binary_result_dtype at row `left`, column `right`; codes above 17 give
// unknown.
dtype promoted_dtype(dtype left, dtype right) noexcept;

// bool, the integers of 8 to 64 bits and int128.
constexpr bool is_integer_family(dtype d) noexcept
{
    return to_code(d) <= 8 || d == dtype::int128;
}

// float32, float64, bfloat16 and float16.
constexpr bool is_floating_family(dtype d) noexcept
{
    return d == dtype::float32 || d == dtype::float64 || d == dtype::bfloat16 || d == dtype::float16;
}

} // namespace nd
