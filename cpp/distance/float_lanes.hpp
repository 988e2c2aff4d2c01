#pragma once

// Four float lanes: one 128-bit register, the width the fixed summation
// order of the distance kernels is defined for. GCC lowers the arithmetic on
// them to packed SSE instructions.

#include <cstring>

namespace vdb_v3 {

using float_lanes = float __attribute__((vector_size(16)));

// Four floats from `p`, which need not be aligned.
inline float_lanes load_lanes(const float* p) noexcept
{
    float_lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lanes summed in their fixed order.
inline float sum_lanes(float_lanes acc) noexcept
{
    return ((acc[0] + acc[1]) + acc[2]) + acc[3];
}

} // namespace vdb_v3
