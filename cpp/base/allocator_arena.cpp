#include "base/allocator_arena.hpp"

#include "base/heap_choice.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include <mimalloc.h>

namespace base {

namespace {

// The size of one mimalloc heap segment, which a thread takes on its first
// allocation, and the unit its arenas hand out.
constexpr std::size_t segment_bytes = std::size_t{32} << 20;

// How long a span of a segment stays empty before mimalloc gives its pages
// back. At mimalloc's own 25 ms, a commit's text buffers freed between two
// commits a few hundred milliseconds apart were given back and faulted in
// again by the next one (appends and commits of texts 6 to 17% slower); a
// second keeps the memory of back-to-back work and still returns what a
// quieter stretch leaves unused.
constexpr long decommit_delay_ms = 1000;

// Maps `bytes` of readable, writable address space aligned to a segment
// (mimalloc finds a block's segment by masking its address); null when the
// system refuses. Nothing is touched, so no page is used yet.
void* map_segment_aligned(std::size_t bytes) noexcept
{
    const std::size_t mapped = bytes + segment_bytes;
    void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        return nullptr;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(area);
    const auto start = (at + segment_bytes - 1) / segment_bytes * segment_bytes;
    if (start > at) {
        ::munmap(area, start - at);
    }
    if (const auto tail = at + mapped - (start + bytes); tail > 0) {
        ::munmap(reinterpret_cast<void*>(start + bytes), tail);
    }
    return reinterpret_cast<void*>(start);
}

} // namespace

std::size_t allocator_arena_bytes(std::size_t threads, bool limited, bool reserves) noexcept
{
    if (limited || reserves || threads == 0) {
        return 0;
    }
    if (threads > std::numeric_limits<std::size_t>::max() / segment_bytes) {
        return 0;
    }
    return threads * segment_bytes;
}

allocator_arena reserve_allocator_arena(std::size_t threads)
{
    static std::once_flag once;
    static allocator_arena reserved;
    std::call_once(once, [threads] {
        const auto bytes =
            allocator_arena_bytes(threads, system_memory_limited(), environment_reserves_allocator_memory());
        if (bytes == 0) {
            return;
        }
        void* start = map_segment_aligned(bytes);
        if (start == nullptr) {
            return;
        }
        // Handed over as memory not yet committed, although its pages are
        // writable already: mimalloc gives back (decommits) the pages of an
        // arena it was told is committed never, and the blocks freed after
        // a busy stretch then stayed resident for good. Told otherwise, it
        // returns the free spans of its segments `decommit_delay_ms` after
        // they empty, with madvise, and its commits before a later use
        // change nothing in the mapping (the pages were writable all along).
        mi_arena_id_t id = 0;
        if (!mi_manage_os_memory_ex(start, bytes, false, false, true, -1, false, &id)) {
            ::munmap(start, bytes);
            return;
        }
        if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) {
            mi_option_set(mi_option_decommit_delay, decommit_delay_ms);
        }
        std::size_t area = 0;
        if (void* managed = mi_arena_area(id, &area); managed != nullptr) {
            reserved = {reinterpret_cast<std::uintptr_t>(managed), area};
        }
    });
    return reserved;
}

} // namespace base
