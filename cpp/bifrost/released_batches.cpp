#include "bifrost/released_batches.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace bifrost {

released_batches::released_batches(std::size_t capacity) : capacity_(std::clamp<std::size_t>(capacity, 1, most_kept))
{
    kept_.reserve(capacity_);
}

bool released_batches::keep(morvenic_core::batch& done) noexcept
{
    std::lock_guard lock(mutex_);
    if (kept_.size() >= capacity_) {
        return false;
    }
    // Within the capacity reserved: the push cannot allocate, so cannot throw.
    kept_.push_back(std::move(done));
    waiting_.store(kept_.size(), std::memory_order_relaxed);
    return true;
}

void released_batches::free_kept()
{
    if (waiting_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::vector<morvenic_core::batch> taken;
    taken.reserve(capacity_);
    {
        std::lock_guard lock(mutex_);
        taken.swap(kept_);
        waiting_.store(0, std::memory_order_relaxed);
    }
    // `taken` frees the batches here, after the lock is let go.
}

} // namespace bifrost
