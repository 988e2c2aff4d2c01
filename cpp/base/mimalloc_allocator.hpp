#pragma once

#include <cstddef>
#include <limits>
#include <new>

#include <mimalloc.h>

// Sanitizers cannot see inside mimalloc's heap: under them the adapter takes
// its storage from the system allocator so overflows and races stay visible.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASE_MIMALLOC_USES_SYSTEM_HEAP 1
#else
#define BASE_MIMALLOC_USES_SYSTEM_HEAP 0
#endif

namespace base {

// Standard allocator adapter over the mimalloc heap. Storage freed through any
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
        void* p = nullptr;
        if constexpr (BASE_MIMALLOC_USES_SYSTEM_HEAP) {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
        } else if constexpr (alignof(T) > alignof(std::max_align_t)) {
            p = mi_malloc_aligned(n * sizeof(T), alignof(T));
        } else {
            p = mi_malloc(n * sizeof(T));
        }
        if (p == nullptr && n != 0) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_type) noexcept
    {
        if constexpr (BASE_MIMALLOC_USES_SYSTEM_HEAP) {
            ::operator delete(p, std::align_val_t(alignof(T)));
        } else {
            mi_free(p);
        }
    }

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
