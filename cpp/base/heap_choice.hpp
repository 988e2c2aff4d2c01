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

// The most arenas the system allocator makes: one per core, from 2 to 8.
// Each arena reserves 64 MiB of address space as it starts and as it grows,
// touched or not; under a memory limit, where every reservation counts whole
// against it, 2 (their reservations took 400-500 MiB of a 4 GB limit at 8),
// with the per-thread caches serving the pools' small blocks between.
[[nodiscard]] int system_arena_count(long cores, bool memory_limited) noexcept;

// Whether the environment sets mimalloc's own reservation.
[[nodiscard]] bool environment_reserves_allocator_memory() noexcept;

namespace impl {
// Decided once, by the first allocation: storage is always freed by the
// allocator that gave it.
bool choose_system_heap() noexcept;
} // namespace impl

} // namespace base
