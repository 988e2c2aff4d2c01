#pragma once

#include <cstddef>
#include <limits>
#include <new>

#include <mimalloc.h>

#include "base/heap_choice.hpp"
#include "base/large_blocks.hpp"

// Sanitizers cannot see inside mimalloc's heap: under them the adapter takes
// its storage from the system allocator so overflows and races stay visible.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASE_MIMALLOC_USES_SYSTEM_HEAP 1
#else
#define BASE_MIMALLOC_USES_SYSTEM_HEAP 0
#endif

namespace base {

// Whether the adapter's storage comes from the system allocator: always under
// the sanitizers, and under a memory limit of the system (see
// `system_heap_chosen`). Fixed for the life of the process.
inline bool adapter_uses_system_heap() noexcept
{
    if constexpr (BASE_MIMALLOC_USES_SYSTEM_HEAP) {
        return true;
    } else {
        static const bool chosen = impl::choose_system_heap();
        return chosen;
    }
}

// Blocks of at least this many bytes (a mimalloc heap segment) come from the
// system heap even where the adapter's heap is mimalloc's. mimalloc serves
// them from its arena, which is committed when the process starts and never
// gives pages back: a large result read once kept its bytes resident after
// it was freed, and the resident set stayed at the largest such read for
// good. Each of them is mapped on its own, in large pages where the system
// grants them, and unmapped when it is freed (see `allocate_system_block`).
inline constexpr std::size_t adapter_system_block_bytes = std::size_t{32} << 20;

// Whether a block of `bytes` bytes comes from the system heap.
inline bool adapter_block_from_system(std::size_t bytes) noexcept
{
    return bytes >= adapter_system_block_bytes || adapter_uses_system_heap();
}

// Storage of `bytes` bytes aligned to `alignment` from the adapter's heap;
// null when the heap is exhausted.
inline void* adapter_allocate(std::size_t bytes, std::size_t alignment) noexcept
{
    if (adapter_block_from_system(bytes)) {
        return allocate_system_block(bytes, alignment);
    }
    return alignment > alignof(std::max_align_t) ? mi_malloc_aligned(bytes, alignment) : mi_malloc(bytes);
}

// Gives back storage of `adapter_allocate` with the same size and alignment.
inline void adapter_free(void* p, std::size_t bytes, std::size_t alignment) noexcept
{
    if (adapter_block_from_system(bytes)) {
        free_system_block(p, bytes, alignment);
    } else {
        mi_free(p);
    }
}

// Standard allocator adapter over the mimalloc heap (or the system's, see
// `adapter_uses_system_heap`). Storage freed through any
// instance goes back to the same heap, so all instances compare equal.
template <typename T>
class mimalloc_allocator {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    template <typename U>
    struct rebind {
        using other = mimalloc_allocator<U>;
    };

    mimalloc_allocator() noexcept = default;

    template <typename U>
    mimalloc_allocator(const mimalloc_allocator<U>&) noexcept
    {
    }

    [[nodiscard]] T* allocate(size_type n)
    {
        if (n > max_size()) {
            throw std::bad_alloc();
        }
        void* p = adapter_allocate(n * sizeof(T), alignof(T));
        if (p == nullptr && n != 0) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_type n) noexcept { adapter_free(p, n * sizeof(T), alignof(T)); }

    [[nodiscard]] constexpr size_type max_size() const noexcept
    {
        return std::numeric_limits<size_type>::max() / sizeof(T);
    }

    template <typename U>
    bool operator==(const mimalloc_allocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace base
