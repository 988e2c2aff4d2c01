#include "base/heap_choice.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/mimalloc_allocator.hpp"

namespace base {

namespace {

// Under strict overcommit accounting every committed byte counts against the
// system's limit, touched or not.
bool commit_counted() noexcept
{
    std::FILE* mode = std::fopen("/proc/sys/vm/overcommit_memory", "re");
    if (mode == nullptr) {
        return false;
    }
    const int first = std::fgetc(mode);
    std::fclose(mode);
    return first == '2';
}

// The system allocator gives each thread that meets a busy arena a new one,
// up to 8 per core, and each reserves 64 MiB of address space: under a limit
// the pools' threads would spend it on arenas. A few serve them (see
// `system_arena_count`), with the per-thread caches between; the
// environment's own setting wins.
void limit_system_arenas() noexcept
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
        return;
    }
    mallopt(M_ARENA_MAX, system_arena_count(::sysconf(_SC_NPROCESSORS_ONLN), system_memory_limited()));
}

} // namespace

bool system_heap_chosen(bool system_limited, bool environment_reserves) noexcept
{
    // Memory that the environment reserved for mimalloc is there to be used.
    return system_limited && !environment_reserves;
}

int system_arena_count(long cores, bool memory_limited) noexcept
{
    return memory_limited ? 2 : static_cast<int>(std::clamp(cores, 2L, 8L));
}

bool system_memory_limited() noexcept
{
    // Both limits count private writable mappings whole, reserved or touched.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) {
            return true;
        }
    }
    return commit_counted();
}

bool environment_reserves_allocator_memory() noexcept
{
    return std::getenv("MIMALLOC_RESERVE_OS_MEMORY") != nullptr ||
           std::getenv("MIMALLOC_RESERVE_HUGE_OS_PAGES") != nullptr;
}

namespace impl {

bool choose_system_heap() noexcept
{
    const bool chosen = system_heap_chosen(system_memory_limited(), environment_reserves_allocator_memory());
    if (chosen) {
        limit_system_arenas();
    }
    return chosen;
}

} // namespace impl

namespace {

// The choice is made while the library loads, before the process starts
// threads of its own. Made by the first thread to allocate, a fork while that
// thread was still reading the system's limits left the guard of the choice
// taken in the child, whose threads then waited for it for ever.
[[maybe_unused]] const bool heap_chosen_at_load = adapter_uses_system_heap();

} // namespace

} // namespace base
