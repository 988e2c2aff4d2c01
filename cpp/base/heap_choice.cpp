#include "base/heap_choice.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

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

} // namespace

bool system_heap_chosen(bool system_limited, bool environment_reserves) noexcept
{
    // Memory that the environment reserved for mimalloc is there to be used.
    return system_limited && !environment_reserves;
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
    return system_heap_chosen(system_memory_limited(), environment_reserves_allocator_memory());
}

} // namespace impl

} // namespace base
