#pragma once

#include <cstdint>
#include <vector>

namespace morvenic_core {

// The bytes of one register block of the column statistics (the sketch
// registers), as kept in statistics records and snapshots.
inline constexpr std::size_t register_block_size = 128;

// A copy of the 128 bytes at `block`, in a vector of exactly that size and
// capacity.
std::vector<std::uint8_t> copy_register_block(const std::uint8_t* block);

} // namespace morvenic_core
