#pragma once

namespace base {

// Whether the containers' allocator adapter serves from the system
// allocator instead of mimalloc. mimalloc gives every thread that allocates
// a heap segment of its own (32 MiB of address space, held while any of its
// blocks lives): under a limit on the address space or on committed memory,
// the pools' threads alone would spend gigabytes of it, growing with every
// thread that work reaches rather than with the work in flight. The system
// allocator shares its few arenas between threads and gives large blocks
// back as they are freed.
[[nodiscard]] bool system_heap_chosen(bool system_limited, bool environment_reserves) noexcept;

// Whether the process runs under an address-space or data-size limit, or
// under strict accounting of committed memory.
[[nodiscard]] bool system_memory_limited() noexcept;

// Whether the environment sets mimalloc's own reservation.
[[nodiscard]] bool environment_reserves_allocator_memory() noexcept;

namespace impl {
// Decided once, by the first allocation: storage is always freed by the
// allocator that gave it.
bool choose_system_heap() noexcept;
} // namespace impl

} // namespace base
