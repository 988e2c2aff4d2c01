#include "base/large_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <new>

#include "base/mimalloc_allocator.hpp"

namespace base {

std::size_t large_block_mapped_bytes(std::size_t bytes) noexcept
{
    if (bytes > std::numeric_limits<std::size_t>::max() - large_block_page_bytes) {
        return 0;
    }
    return (bytes + large_block_page_bytes - 1) / large_block_page_bytes * large_block_page_bytes;
}

void* map_large_block(std::size_t bytes) noexcept
{
    const std::size_t mapped = large_block_mapped_bytes(bytes);
    if (mapped == 0 || mapped > std::numeric_limits<std::size_t>::max() - large_block_page_bytes) {
        return nullptr;
    }
    // The system aligns a mapping to 4 KiB only: one large page more is
    // asked for, and what lies before the first aligned address and past
    // the block is given back at once.
    const std::size_t reserved = mapped + large_block_page_bytes;
    void* at = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (start + large_block_page_bytes - 1) & ~(std::uintptr_t{large_block_page_bytes} - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = reserved - head - mapped;
    if (head != 0) {
        ::munmap(at, head);
    }
    if (tail != 0) {
        ::munmap(reinterpret_cast<void*>(aligned + mapped), tail);
    }
    // Only a hint: where the system has no large page free, or large pages
    // are off, the block is served in small ones as before.
    ::madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large_block(void* block, std::size_t bytes) noexcept
{
    if (block != nullptr) {
        ::munmap(block, large_block_mapped_bytes(bytes));
    }
}

namespace {

bool mapped_large(std::size_t bytes, std::size_t alignment) noexcept
{
    return !BASE_MIMALLOC_USES_SYSTEM_HEAP && bytes >= adapter_system_block_bytes &&
           alignment <= large_block_page_bytes;
}

} // namespace

void* allocate_system_block(std::size_t bytes, std::size_t alignment) noexcept
{
    if (mapped_large(bytes, alignment)) {
        return map_large_block(bytes);
    }
    return ::operator new(bytes, std::align_val_t(alignment), std::nothrow);
}

void free_system_block(void* block, std::size_t bytes, std::size_t alignment) noexcept
{
    if (mapped_large(bytes, alignment)) {
        unmap_large_block(block, bytes);
    } else {
        ::operator delete(block, std::align_val_t(alignment));
    }
}

} // namespace base
