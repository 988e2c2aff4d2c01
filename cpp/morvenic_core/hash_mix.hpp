#pragma once

#include <cstdint>

namespace morvenic_core {

// The 64-bit finaliser of MurmurHash3: spreads close integers over the whole
// range, for the statistics' sketches and value tables.
inline std::uint64_t fmix64(std::uint64_t k) noexcept
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

} // namespace morvenic_core
