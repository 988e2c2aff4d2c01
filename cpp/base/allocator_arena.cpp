#include "base/allocator_arena.hpp"

#include "base/heap_choice.hpp"

#include <limits>
#include <mutex>

#include <mimalloc.h>

namespace base {

namespace {

// The size of one mimalloc heap segment, which a thread takes on its first
// allocation, and the unit its arenas hand out.
constexpr std::size_t segment_bytes = std::size_t{32} << 20;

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
        mi_arena_id_t id = 0;
        if (bytes == 0 || mi_reserve_os_memory_ex(bytes, true, false, false, &id) != 0) {
            return;
        }
        std::size_t area = 0;
        if (void* start = mi_arena_area(id, &area); start != nullptr) {
            reserved = {reinterpret_cast<std::uintptr_t>(start), area};
        }
    });
    return reserved;
}

} // namespace base
