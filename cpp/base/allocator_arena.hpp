#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// The address range of the one mimalloc arena this process reserved for its
// threads' heaps; empty when none was.
struct allocator_arena {
    std::uintptr_t start = 0;
    std::size_t bytes = 0;

    [[nodiscard]] bool holds(const void* p) const noexcept
    {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return bytes != 0 && at >= start && at - start < bytes;
    }
};

// The bytes to reserve for `threads` threads that allocate through
// mimalloc: one heap segment each. None when the reservation would use up
// what the system allows (an address-space limit, or strict accounting of
// committed memory), nor when the environment sets mimalloc's own
// reservation.
std::size_t allocator_arena_bytes(std::size_t threads, bool system_limited, bool environment_reserves) noexcept;

// Reserves the arena for `threads` threads once per process (writable but
// untouched: no page is used before a heap writes it, and mimalloc gives
// back the free spans of its segments, as it does for memory of its own
// that it committed on demand); later calls return
// the first call's arena. Empty when allocator_arena_bytes says none or the
// system refuses the reservation, in which case each heap takes its
// segments from the system as it would without.
allocator_arena reserve_allocator_arena(std::size_t threads);

} // namespace base
