#pragma once

// A stable sort of entries by their packed keys, a byte of the key at a
// time from the least significant one (a radix sort). A packed key is an
// unsigned number of 192 bits, most of them the same in every entry (the
// unused tail, the high bits of small integers): only the bytes in which
// some keys differ take a pass, so that a key of two small items sorts in a
// handful of passes over the entries instead of a comparison sort's
// log2(n).

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/container/container_fwd.hpp>

#include "icm/vector.hpp"
#include "query_core/packed_order_key.hpp"

namespace sqx::impl {

// Below this many entries a comparison sort is as quick.
inline constexpr std::size_t packed_radix_min_entries = 256;

namespace packed_radix {

constexpr std::size_t words = query_core::packed_order_key::capacity_bits / 64;
constexpr std::size_t digits = words * 8;

// Byte `d` of the key counted from its least significant end.
inline unsigned digit_of(const query_core::packed_order_key& key, std::size_t d) noexcept
{
    return static_cast<unsigned>((key.words[words - 1 - d / 8] >> ((d % 8) * 8)) & 0xff);
}

} // namespace packed_radix

// Sorts `entries` (each with a `key` member of type packed_order_key) by
// ascending key, stably: entries of equal keys keep their order.
template <typename E>
void radix_sort_packed(icm::vector<E>& entries)
{
    using namespace packed_radix;
    const std::size_t n = entries.size();
    if (n < 2) {
        return;
    }
    // The bits in which some keys differ.
    std::array<std::uint64_t, words> any{};
    std::array<std::uint64_t, words> all{};
    all.fill(~std::uint64_t{0});
    for (const auto& e : entries) {
        for (std::size_t w = 0; w < words; ++w) {
            any[w] |= e.key.words[w];
            all[w] &= e.key.words[w];
        }
    }
    std::vector<std::size_t> passes;
    for (std::size_t d = 0; d < digits; ++d) {
        const std::uint64_t differing = any[words - 1 - d / 8] & ~all[words - 1 - d / 8];
        if (((differing >> ((d % 8) * 8)) & 0xff) != 0) {
            passes.push_back(d);
        }
    }
    if (passes.empty()) {
        return;
    }
    std::vector<std::array<std::size_t, 256>> counts(passes.size());
    for (auto& c : counts) {
        c.fill(0);
    }
    for (const auto& e : entries) {
        for (std::size_t p = 0; p < passes.size(); ++p) {
            ++counts[p][digit_of(e.key, passes[p])];
        }
    }
    icm::vector<E> other(n, boost::container::default_init);
    E* from = entries.data();
    E* to = other.data();
    for (std::size_t p = 0; p < passes.size(); ++p) {
        std::array<std::size_t, 256> next{};
        std::size_t sum = 0;
        for (std::size_t b = 0; b < 256; ++b) {
            next[b] = sum;
            sum += counts[p][b];
        }
        const std::size_t d = passes[p];
        for (std::size_t i = 0; i < n; ++i) {
            to[next[digit_of(from[i].key, d)]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != entries.data()) {
        entries.swap(other);
    }
}

} // namespace sqx::impl
