#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "morvenic_core/hash_mix.hpp"

namespace morvenic_core {

// The HyperLogLog registers of a column's statistics: the top 7 bits of a
// hash pick the register, the leading zeros of the remaining bits give the
// rank it keeps at least. Registers filled over parts of the values and
// joined with `join` hold what one pass over all of them would.
class hll_registers {
public:
    static constexpr std::size_t count = 128;

    // Called once a value on the statistics' hot loops: kept inline there,
    // where a call would cost more than the update.
    [[gnu::always_inline]] void add(std::uint64_t hash) noexcept
    {
        const auto index = static_cast<std::size_t>(hash >> 57);
        const auto rank = static_cast<std::uint8_t>(std::countl_zero((hash << 7) | 0x40) + 1);
        registers_[index] = std::max(registers_[index], rank);
    }

    // An empty text: register 0 at its highest rank.
    void add_empty() noexcept { registers_[0] = std::max<std::uint8_t>(registers_[0], 58); }

    void join(const hll_registers& other) noexcept
    {
        for (std::size_t i = 0; i < count; ++i) {
            registers_[i] = std::max(registers_[i], other.registers_[i]);
        }
    }

    [[nodiscard]] bool any() const noexcept
    {
        return std::any_of(registers_.begin(), registers_.end(), [](std::uint8_t r) { return r != 0; });
    }

    [[nodiscard]] std::string bytes() const
    {
        return {reinterpret_cast<const char*>(registers_.data()), registers_.size()};
    }

private:
    std::array<std::uint8_t, count> registers_{};
};

// The sketch's hash of an integer: its bits zero-extended to 64.
template <typename T>
std::uint64_t integer_hash(T value) noexcept
{
    return fmix64(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value)));
}

// The sketch's hash of a float or double: its IEEE bits, zero-extended.
inline std::uint64_t float_hash(float value) noexcept
{
    return fmix64(std::bit_cast<std::uint32_t>(value));
}
inline std::uint64_t float_hash(double value) noexcept
{
    return fmix64(std::bit_cast<std::uint64_t>(value));
}

} // namespace morvenic_core
