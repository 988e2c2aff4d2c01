#include "bifrost/batch_buffer_pool.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace bifrost {

std::shared_ptr<std::uint8_t> batch_buffer_pool::take(std::uint64_t bytes,
                                                      const std::shared_ptr<batch_buffer_pool>& self)
{
    std::uint8_t* buffer = self->reuse(bytes);
    if (buffer == nullptr) {
        buffer = new std::uint8_t[std::max<std::uint64_t>(bytes, 1)];
    }
    std::weak_ptr<batch_buffer_pool> pool = self;
    return std::shared_ptr<std::uint8_t>(buffer, [pool = std::move(pool), bytes](std::uint8_t* memory) {
        std::unique_ptr<std::uint8_t[]> owned(memory);
        if (const auto alive = pool.lock()) {
            alive->give_back(std::move(owned), bytes);
        }
    });
}

std::size_t batch_buffer_pool::kept() const
{
    std::lock_guard lock(mutex_);
    return free_.size();
}

std::uint8_t* batch_buffer_pool::reuse(std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    // The buffer let go last is the likeliest still in the caches.
    const auto kept =
        std::find_if(free_.rbegin(), free_.rend(), [bytes](const free_buffer& b) { return b.bytes == bytes; });
    if (kept == free_.rend()) {
        return nullptr;
    }
    auto* buffer = kept->memory.release();
    free_.erase(std::next(kept).base());
    return buffer;
}

void batch_buffer_pool::give_back(std::unique_ptr<std::uint8_t[]> memory, std::uint64_t bytes)
{
    // Freed after the lock is let go, when the list is full.
    std::unique_ptr<std::uint8_t[]> dropped;
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_buffers) {
        free_.push_back({std::move(memory), bytes});
    } else {
        dropped = std::move(memory);
    }
}

} // namespace bifrost
