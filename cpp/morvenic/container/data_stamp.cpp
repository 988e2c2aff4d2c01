/*
 * Hands out stamps from one process-wide atomic counter.
 */
#include "morvenic/container/data_stamp.hpp"

#include <atomic>

namespace morvenic::impl {

std::uint64_t next_data_stamp() noexcept
{
    // Relaxed suffices: atomicity alone keeps stamps unique; the first is 1.
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace morvenic::impl
