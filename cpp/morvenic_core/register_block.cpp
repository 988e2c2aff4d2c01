/*
 * Copies a fixed-size register block into a vector the caller owns.
 */
#include "morvenic_core/register_block.hpp"

namespace morvenic_core {

std::vector<std::uint8_t> copy_register_block(const std::uint8_t* block)
{
    std::vector<std::uint8_t> out;
    out.reserve(register_block_size);
    // `block` must have 128 readable bytes.
    out.assign(block, block + register_block_size);
    return out;
}

} // namespace morvenic_core
