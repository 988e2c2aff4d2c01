#pragma once

// Memory for the values of fixed-size result columns. A result column is
// written on the query's worker, read while the result dataset is filled and
// dropped once its rows are stored; its block then serves a later query's
// column, whose pages are mapped already: a fresh block of megabytes costs a
// page fault for every 4 KiB written into it, more than the copy itself.
//
// A block is its holder's alone from `take_result_block` until it is handed
// back, and it is handed back only once no one can read or write it any more
// (the values are destroyed or the last owner of their buffer lets it go):
// a block written by one thread is never written by it again after another
// thread took it. Callable from any thread.

#include <cstddef>
#include <cstdint>

#include "icm/vector.hpp"

namespace query_engine {

using result_block = icm::vector<std::uint8_t>;

// A block of at least `bytes` bytes (its size is its capacity), taken from
// the blocks handed back when one is large enough and at most four times
// so, else new. A take of less than a kept block's least size is always new.
result_block take_result_block(std::size_t bytes);

// Keeps the block for a later take, unless it is too small to be worth
// keeping, too large to keep idle, or the kept blocks are at their bound.
void give_back_result_block(result_block&& block) noexcept;

// Bytes the blocks kept for later takes hold.
std::size_t kept_result_block_bytes();

} // namespace query_engine
