#pragma once

#include <cstdint>
#include <vector>

namespace morvenic::impl {

// Bits [base, base + n) of `bits` (bit i is bit i % 64 of word i / 64; bits
// beyond its end read as 0) as bits [0, n) of `out`, a word at a time. `out`
// holds (n + 63) / 64 words; its bits from n on are cleared.
inline void copy_bit_range(const std::vector<std::uint64_t>& bits, std::uint64_t base, std::uint64_t n,
                           std::vector<std::uint64_t>& out)
{
    out.assign((n + 63) / 64, 0);
    const auto word_at = [&bits](std::uint64_t w) { return w < bits.size() ? bits[w] : std::uint64_t{0}; };
    const auto shift = base % 64;
    const auto first = base / 64;
    for (std::uint64_t w = 0; w < out.size(); ++w) {
        std::uint64_t v = word_at(first + w) >> shift;
        if (shift != 0) {
            v |= word_at(first + w + 1) << (64 - shift);
        }
        out[w] = v;
    }
    if (n % 64 != 0) {
        out.back() &= (std::uint64_t{1} << (n % 64)) - 1;
    }
}

} // namespace morvenic::impl
