#pragma once

// Blocks of tens of megabytes and more (a query's result column, a column
// read whole) mapped on their own, in 2 MiB pages where the system grants
// them. Such a block is mapped fresh for nearly every use and written once
// right after: in 4 KiB pages each of its pages costs a fault, and the faults
// took longer than the writes. A 2 MiB page needs one fault for 512 of them,
// and the block is unmapped as a whole when it is freed, so nothing stays
// resident after it. Callable from any thread.

#include <cstddef>

namespace base {

// The unit large blocks are mapped and aligned in.
inline constexpr std::size_t large_block_page_bytes = std::size_t{2} << 20;

// `bytes` rounded up to whole large pages: the address space a block of
// `bytes` bytes takes, and the most it can hold resident.
[[nodiscard]] std::size_t large_block_mapped_bytes(std::size_t bytes) noexcept;

// A block of at least `bytes` bytes aligned to `large_block_page_bytes`;
// null when the system grants no such mapping (a lack of memory or address
// space, which the caller reports as one).
[[nodiscard]] void* map_large_block(std::size_t bytes) noexcept;

// Unmaps a block of `map_large_block` given the same `bytes`.
void unmap_large_block(void* block, std::size_t bytes) noexcept;

// The allocator adapter's storage from the system heap (see
// mimalloc_allocator.hpp): a block of `adapter_system_block_bytes` or more,
// aligned to at most a large page, is mapped by `map_large_block`, except
// under the sanitizers, which watch only the system allocator; every other
// block comes from the system allocator. Null when the system grants none.
// Out of line, so that the adapter's inline paths stay as small as they were.
[[nodiscard]] void* allocate_system_block(std::size_t bytes, std::size_t alignment) noexcept;

// Gives back a block of `allocate_system_block`, with the same size and
// alignment, which tell where it came from.
void free_system_block(void* block, std::size_t bytes, std::size_t alignment) noexcept;

} // namespace base
