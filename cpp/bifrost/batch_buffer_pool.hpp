#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/fork_safe_mutex.hpp"
#include "bifrost/batch_plan.hpp"

namespace bifrost {

// Buffers of batches that Python let go, kept for the batches still to
// come: a new buffer of a batch's size is fresh memory whose pages fault in
// on the first copy of every batch, which costs about as much as the copy
// itself. Buffers come from the containers' heap (see
// `base::adapter_allocate`), which keeps the spans freed for a second
// before giving their pages back: a pool lives as long as its loop, and the
// buffers of a loop that ends serve the next loop's first batches with their
// pages still in. Taken from the system allocator, a read of several batches
// (half a MiB) was mapped afresh and its pages faulted in again by every
// pass, which about doubled a pass of batches(256) over one float32[128]
// column. Any thread may hand a buffer back (whichever
// drops the batch's last reference); the list is reached only under the
// lock. The lock is fork-safe: a child forked while a loader thread holds it
// still drops the batches it inherited and takes new buffers.
class batch_buffer_pool {
public:
    // Enough for the batches a prefetcher keeps in flight (up to its
    // deepest queue) and a few a loop still holds; more stay with whoever
    // holds them and are freed. Fewer would send every pass of a deep
    // queue back to fresh memory for most of its batches.
    static constexpr std::size_t kept_buffers = max_queue_depth + 8;

    // A buffer of exactly `bytes` bytes, reused when one was handed back.
    // Dropping the last reference hands it back to `self`'s pool while the
    // pool lives, and frees it otherwise. Throws std::bad_alloc when the
    // heap has no room.
    static std::shared_ptr<std::uint8_t> take(std::uint64_t bytes, const std::shared_ptr<batch_buffer_pool>& self);

    // How many buffers wait to be reused.
    [[nodiscard]] std::size_t kept() const;

private:
    // Gives a buffer of `bytes` bytes back to the heap it came from.
    struct release_memory {
        std::uint64_t bytes = 0;
        void operator()(std::uint8_t* memory) const noexcept;
    };
    using owned_memory = std::unique_ptr<std::uint8_t, release_memory>;

    owned_memory reuse(std::uint64_t bytes);
    void give_back(owned_memory memory);

    mutable base::fork_safe_mutex mutex_;
    std::vector<owned_memory> free_;
};

} // namespace bifrost
