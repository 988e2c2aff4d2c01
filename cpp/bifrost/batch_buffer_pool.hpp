#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/fork_safe_mutex.hpp"
#include "bifrost/batch_plan.hpp"

namespace bifrost {

// Buffers of batches that Python let go, kept for the batches still to
// come: a new buffer of a batch's size is fresh memory from the system,
// whose pages fault in on the first copy of every batch, which costs about
// as much as the copy itself. Any thread may hand a buffer back (whichever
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
    // pool lives, and frees it otherwise.
    static std::shared_ptr<std::uint8_t> take(std::uint64_t bytes, const std::shared_ptr<batch_buffer_pool>& self);

    // How many buffers wait to be reused.
    [[nodiscard]] std::size_t kept() const;

private:
    struct free_buffer {
        std::unique_ptr<std::uint8_t[]> memory;
        std::uint64_t bytes;
    };

    std::uint8_t* reuse(std::uint64_t bytes);
    void give_back(std::unique_ptr<std::uint8_t[]> memory, std::uint64_t bytes);

    mutable base::fork_safe_mutex mutex_;
    std::vector<free_buffer> free_;
};

} // namespace bifrost
