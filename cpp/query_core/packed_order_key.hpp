#pragma once

// The key of an ORDER BY of several number items, packed: each item's value
// in a fixed number of bits, one after the other from the most significant
// bit of the first word, so that comparing the words in turn as unsigned
// integers compares the items in turn. A cheap value to copy and compare,
// where a byte string per row would cost an allocation and a memcmp.

#include <array>
#include <compare>
#include <cstdint>

namespace query_core {

struct packed_order_key {
    // Room for two 64-bit integer items with their missing flags and a
    // float, or three 32-bit items: the keys users sort by most, in entries
    // small enough that sorting them moves little memory. Wider keys order
    // by bytes instead.
    static constexpr unsigned capacity_bits = 192;

    std::array<std::uint64_t, capacity_bits / 64> words{};

    friend constexpr std::strong_ordering operator<=>(const packed_order_key&,
                                                      const packed_order_key&) noexcept = default;
    friend constexpr bool operator==(const packed_order_key&, const packed_order_key&) noexcept = default;
};

// Writes the low `width` bits of `value` (1 to 64 of them, the rest zero) at
// bit `offset` from the key's most significant bit; the bits there must be
// clear. offset + width stays within capacity_bits.
constexpr void put_key_bits(std::array<std::uint64_t, packed_order_key::capacity_bits / 64>& words, unsigned offset,
                            std::uint64_t value, unsigned width) noexcept
{
    const unsigned word = offset / 64;
    const unsigned room = 64 - offset % 64;
    if (width <= room) {
        words[word] |= value << (room - width);
    } else {
        words[word] |= value >> (width - room);
        words[word + 1] |= value << (64 - (width - room));
    }
}

constexpr void put_bits(packed_order_key& key, unsigned offset, std::uint64_t value, unsigned width) noexcept
{
    put_key_bits(key.words, offset, value, width);
}

} // namespace query_core
