#include "sqx/flow/fault_in_pages.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace sqx::impl {

void fault_in_for_writing(void* data, std::size_t bytes) noexcept
{
#ifdef MADV_POPULATE_WRITE
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0 || (size & (size - 1)) != 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(size);
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    // Only pages wholly inside the storage: the rest of a page at either
    // end may belong to another block.
    const std::uintptr_t low = (at + page - 1) & ~(page - 1);
    const std::uintptr_t high = (at + bytes) & ~(page - 1);
    if (low < high) {
        static_cast<void>(::madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE));
    }
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

} // namespace sqx::impl
