#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The little-endian word of the `size` (below 8) bytes at `bytes`, padded
// with zeros. Read with at most two loads that stay within the bytes: a
// copy of a varying length into a word and a read of that word would stall
// on every text.
inline std::uint64_t tail_word(const std::uint8_t* bytes, std::size_t size) noexcept
{
    if (size >= 4) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + size - 4, 4);
        return low | ((std::uint64_t{high} >> (8 * (8 - size))) << 32);
    }
    if (size == 0) {
        return 0;
    }
    return std::uint64_t{bytes[0]} | (std::uint64_t{bytes[size / 2]} << (8 * (size / 2))) |
           (std::uint64_t{bytes[size - 1]} << (8 * (size - 1)));
}

// The little-endian word of the 8 bytes at `bytes`.
inline std::uint64_t full_word(const std::uint8_t* bytes) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return word;
}

} // namespace morvenic_core
