#include "bifrost/batch_buffer_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "base/mimalloc_allocator.hpp"

namespace bifrost {

namespace {

constexpr std::size_t buffer_alignment = alignof(std::max_align_t);

std::uint64_t allocated_bytes(std::uint64_t bytes) noexcept
{
    return std::max<std::uint64_t>(bytes, 1);
}

} // namespace

void batch_buffer_pool::release_memory::operator()(std::uint8_t* memory) const noexcept
{
    base::adapter_free(memory, allocated_bytes(bytes), buffer_alignment);
}

std::shared_ptr<std::uint8_t> batch_buffer_pool::take(std::uint64_t bytes,
                                                      const std::shared_ptr<batch_buffer_pool>& self)
{
    owned_memory buffer = self->reuse(bytes);
    if (!buffer) {
        buffer =
            owned_memory(static_cast<std::uint8_t*>(base::adapter_allocate(allocated_bytes(bytes), buffer_alignment)),
                         release_memory{bytes});
        if (!buffer) {
            throw std::bad_alloc();
        }
    }
    std::weak_ptr<batch_buffer_pool> pool = self;
    // The deleter owns the memory from here on, also when the shared
    // pointer's own record cannot be made (it is then called at once).
    return std::shared_ptr<std::uint8_t>(buffer.release(), [pool = std::move(pool), bytes](std::uint8_t* memory) {
        owned_memory owned(memory, release_memory{bytes});
        if (const auto alive = pool.lock()) {
            alive->give_back(std::move(owned));
        }
    });
}

std::size_t batch_buffer_pool::kept() const
{
    std::lock_guard lock(mutex_);
    return free_.size();
}

batch_buffer_pool::owned_memory batch_buffer_pool::reuse(std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    // The buffer let go last is the likeliest still in the caches.
    const auto kept = std::find_if(free_.rbegin(), free_.rend(),
                                   [bytes](const owned_memory& b) { return b.get_deleter().bytes == bytes; });
    if (kept == free_.rend()) {
        return {};
    }
    owned_memory buffer = std::move(*kept);
    free_.erase(std::next(kept).base());
    return buffer;
}

void batch_buffer_pool::give_back(owned_memory memory)
{
    // Freed after the lock is let go, when the list is full.
    owned_memory dropped;
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_buffers) {
        free_.push_back(std::move(memory));
    } else {
        dropped = std::move(memory);
    }
}

} // namespace bifrost
