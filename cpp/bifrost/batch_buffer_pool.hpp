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
// `base::adapter_allocate`). A pool lives as long as its loop and, for
// `rest_ms` after it, as the pool of the next loop to start (see
// `for_new_loop`): the heap did not hand the spans a loop freed to the next
// loop (each page it faulted had never been touched before), so a loop
// that started with a pool of its own faulted in about a MiB of new pages
// per pass over 200,000 rows of float32[128] read 256 at a time, a
// thousand pages in the second pass of a process, and the second and third
// passes took about a fifth longer than with the buffers of the pass
// before. Taken from the
// system allocator, a read of several batches (half a MiB) was mapped
// afresh and its pages faulted in again by every pass, which about doubled
// a pass. Any thread may hand a buffer back (whichever drops the batch's
// last reference); the list is reached only under the lock. The lock is
// fork-safe: a child forked while a loader thread holds it still drops the
// batches it inherited and takes new buffers.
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

    // How long a loop's pool waits for the next loop once its loop ended:
    // as long as the heap keeps freed spans before giving their pages back.
    static constexpr std::int64_t rest_ms = 1000;

    // The pool for a loop that starts: the one a loop left within the last
    // `rest_ms` (see `leave_for_next_loop`), which no other loop takes
    // then, or a new one. Any thread may call it.
    [[nodiscard]] static std::shared_ptr<batch_buffer_pool> for_new_loop();

    // Called as a loop ends: its pool, with the buffers it keeps and those
    // its batches still in use hand back later, waits `rest` milliseconds
    // for the next loop to start, and is let go then (or at once when no
    // timer can be set). A pool left before replaces the one waiting. Never
    // throws; any thread may call it.
    static void leave_for_next_loop(std::shared_ptr<batch_buffer_pool> pool, std::int64_t rest = rest_ms) noexcept;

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
